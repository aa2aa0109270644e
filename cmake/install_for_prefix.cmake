# Installs the files that name where the others are installed, written for
# the prefix they are installed under now (cmake --install --prefix, or the
# package's /usr), not the one the build was configured with: the service's
# program, the rules' and the docs' places.  In the source they name the
# package's paths (/usr/...), which are read as the defaults.
#
# Run by the install script, with SOURCE, BUILD and the install directories
# relative to the prefix: BINDIR, DATADIR, DOCDIR, UNITDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(out "${BUILD}/for_prefix")
file(MAKE_DIRECTORY "${out}")
# source file | where it goes, relative to the prefix
set(files
  "packaging/status_monitor@.service|${UNITDIR}"
  "packaging/ward_view@.service|${UNITDIR}"
  "packaging/ward.conf|${DOCDIR}/examples"
  "packaging/status_monitor.rules.yml|${DATADIR}/sa110-status-monitor"
  "packaging/alertmanager.yml|${DOCDIR}/examples"
  "packaging/adapter.conf|${DOCDIR}/examples"
  "packaging/bus.conf|${DOCDIR}/examples"
  "packaging/nats-ward.conf|${DOCDIR}/examples"
  "docs/fleet.md|${DOCDIR}"
  "docs/page.md|${DOCDIR}"
  "docs/ward.md|${DOCDIR}")
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 from)
  list(GET entry 1 to)
  file(READ "${SOURCE}/${from}" text)
  string(REPLACE "/usr/bin/status_monitor" "${prefix}/${BINDIR}/status_monitor" text "${text}")
  string(REPLACE "/usr/bin/ward_view" "${prefix}/${BINDIR}/ward_view" text "${text}")
  string(REPLACE "/usr/share/doc/sa110-status-monitor" "${prefix}/${DOCDIR}" text "${text}")
  string(REPLACE "/usr/share/sa110-status-monitor" "${prefix}/${DATADIR}/sa110-status-monitor"
    text "${text}")
  get_filename_component(name "${from}" NAME)
  file(WRITE "${out}/${name}" "${text}")
  file(INSTALL DESTINATION "${prefix}/${to}" TYPE FILE FILES "${out}/${name}")
endforeach()
