"""What the project ships, as the people who take it do: the ground tool
installed from a release build and packaged for Debian, the board binary
installed into a board's root filesystem and packed as a tarball.

    SA110_SOURCE=DIR python3 -m pytest install_test.py -k ground
    SA110_SOURCE=DIR SA110_BOARD_BUILD=DIR python3 -m pytest install_test.py -k board
"""
import os
import re
import subprocess
import sys
import tarfile
import time

import pytest

SOURCE = os.environ.get("SA110_SOURCE", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
import binary_checks  # noqa: E402

GROUND_FILES = {
    "usr/bin/status_monitor",
    "usr/bin/ward_view",
    "usr/share/man/man1/status_monitor.1.gz",
    "usr/share/man/man1/ward_view.1.gz",
    "usr/share/doc/sa110-status-monitor/ward.md",
    "usr/share/doc/sa110-status-monitor/examples/ward.conf",
    "usr/lib/systemd/system/ward_view@.service",
    "usr/share/doc/sa110-status-monitor/copyright",
    "usr/share/doc/sa110-status-monitor/changelog.gz",
    "usr/share/doc/sa110-status-monitor/dygraphs.copyright",
    "usr/share/doc/sa110-status-monitor/fleet.md",
    "usr/share/doc/sa110-status-monitor/page.md",
    "usr/share/doc/sa110-status-monitor/page.png",
    "usr/share/doc/sa110-status-monitor/examples/adapter.conf",
    "usr/share/doc/sa110-status-monitor/examples/alertmanager.yml",
    "usr/share/doc/sa110-status-monitor/examples/bus.conf",
    "usr/share/doc/sa110-status-monitor/examples/nats-ward.conf",
    "usr/share/sa110-status-monitor/status_monitor.rules.yml",
    "usr/lib/systemd/system/status_monitor@.service",
}
BOARD_FILES = {
    "usr/bin/sa110_control",
    "etc/init.d/sa110_control",
    "usr/share/doc/sa110_control/README",
    "usr/share/doc/sa110_control/LICENSE",
    "usr/share/doc/sa110_control/klibc.copyright",
    "usr/share/doc/sa110_control/libgcc.copyright",
}
BAD_PAGE = ".TH X 1\n.SH NAME\nx \\- a page with a request groff does not know\n.BOGUS\n"


def version():
    """The project's one version, as CMakeLists.txt gives it."""
    text = open(os.path.join(SOURCE, "CMakeLists.txt")).read()
    return re.search(r"project\(sa110_control VERSION (\S+)", text).group(1)


def sh(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, check=True, **kw)


def files_under(root):
    """Every file of a tree, by its path inside it."""
    return {os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files}


def installed(build, destdir):
    sh("cmake", "--install", str(build), "--prefix", "/usr", env=dict(os.environ, DESTDIR=destdir))
    return files_under(destdir)


def man_warnings(page):
    """What man and groff say, besides the page, when they render it."""
    r = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True,
                       env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
    return r.returncode, r.stderr, r.stdout


def man_findings(page):
    """What is wrong with a page as man renders it: a failed status, and
    every line man or groff said besides the page (a warning leaves the
    status 0)."""
    status, warnings, _ = man_warnings(page)
    return ([f"status {status}"] if status != 0 else []) + warnings.splitlines()


def lintian_findings(deb):
    """Everything lintian says of a package, its information and pedantic
    tags too, and its status when that is not 0: a warning alone leaves it
    0."""
    said = subprocess.run(["lintian", "--allow-root", "--info", "--pedantic", str(deb)],
                          capture_output=True, text=True)
    lines = (said.stdout + said.stderr).splitlines()
    return ([f"status {said.returncode}"] if said.returncode != 0 else []) + \
        [x for x in lines if re.match(r"^[EWIPX]: ", x)]


@pytest.fixture(scope="module")
def release_build(tmp_path_factory):
    """A release build of its own, configured as a ground station's packager would."""
    build = tmp_path_factory.mktemp("release")
    sh("cmake", "-S", SOURCE, "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DSA110_TESTS=OFF", "-DCMAKE_INSTALL_PREFIX=/usr")
    sh("cmake", "--build", str(build), "--target", "all")
    return build


def test_ground_install_is_the_tool_its_manual_and_its_licence(release_build, tmp_path):
    files = installed(release_build, tmp_path)
    assert files == GROUND_FILES
    out = sh(str(tmp_path / "usr/bin/status_monitor"), "--version").stdout
    assert out == f"status_monitor {version()}\n"
    page = tmp_path / "usr/share/man/man1/status_monitor.1.gz"
    assert man_findings(page) == []
    text = man_warnings(page)[2]
    for section in ("SYNOPSIS", "OPTIONS", "EVENTS", "ALARMS", "THE PAGE", "METRICS",
                    "SUMMARY", "EXIT STATUS", "--reconnect", "--listen", "--limit"):
        assert section in text
    # Dated by the version's entry in the changelog.
    changelog = open(os.path.join(SOURCE, "packaging", "changelog.in")).read()
    released = time.strptime(re.search(r"^ -- .*?, (\d+ \w+ \d{4})", changelog, re.M).group(1),
                             "%d %b %Y")
    assert time.strftime("%Y-%m-%d", released) in text.splitlines()[-1], text.splitlines()[-1]
    assert "Expat" in (tmp_path / "usr/share/doc/sa110-status-monitor/copyright").read_text()
    # The ward's view beside it, with its own manual.
    out = sh(str(tmp_path / "usr/bin/ward_view"), "--version").stdout
    assert out == f"ward_view {version()}\n"
    page = tmp_path / "usr/share/man/man1/ward_view.1.gz"
    assert man_findings(page) == []
    text = man_warnings(page)[2]
    for section in ("SYNOPSIS", "OPTIONS", "ALARMS", "THE PAGE", "EXIT STATUS", "--beds",
                    "--silent-after"):
        assert section in text


UNIT = "usr/lib/systemd/system/status_monitor@.service"
INSTANCE = "status_monitor@usb-FTDI_FT232R_A1B2C3-if00-port0.service"
# systemd-analyze security's scale: 0 the safest, 10 the least safe.
MOST_EXPOSED = 2.0


WARD_INSTANCE = "ward_view@w1.service"


def unit_findings(root, instance=INSTANCE):
    """What systemd-analyze verify says of an adapter's service (or a ward
    view's) in an installed tree, `root`, given the example options: its
    status when not 0, and every line it says (a unit it cannot parse leaves
    the status 0)."""
    etc = root / "etc/sa110-status-monitor"
    etc.mkdir(parents=True, exist_ok=True)
    examples = root / "usr/share/doc/sa110-status-monitor/examples"
    if instance == WARD_INSTANCE:
        (etc / "ward-w1.conf").write_text((examples / "ward.conf").read_text())
        (etc / "ward-w1.bus").write_text("views:secret\n")
    else:
        conf = examples / "adapter.conf"
        (etc / instance.split("@")[1].replace(".service", ".conf")).write_text(conf.read_text())
    # The targets the unit is ordered and wanted by, as the system has them.
    system = root / "usr/lib/systemd/system"
    for target in ("multi-user.target", "network.target", "sysinit.target", "basic.target",
                   "shutdown.target", "sockets.target", "paths.target", "timers.target",
                   "slices.target", "local-fs.target", "swap.target", "cryptsetup.target"):
        if os.path.exists(f"/lib/systemd/system/{target}") and not (system / target).exists():
            (system / target).write_text(open(f"/lib/systemd/system/{target}").read())
    r = subprocess.run(["systemd-analyze", "verify", f"--root={root}", instance],
                       capture_output=True, text=True,
                       env=dict(os.environ, MANPATH=str(root / "usr/share/man")))
    return ([f"status {r.returncode}"] if r.returncode else []) + \
        (r.stdout + r.stderr).splitlines()


def exposure(root, instance=INSTANCE):
    """systemd-analyze security's overall exposure level of the service."""
    r = sh("systemd-analyze", "security", "--offline=yes", f"--root={root}", instance)
    return float(re.search(r"Overall exposure level for \S+: ([\d.]+)", r.stdout).group(1))


def test_the_service_for_an_adapter_verifies_and_is_sandboxed(release_build, tmp_path):
    installed(release_build, tmp_path)
    assert unit_findings(tmp_path) == []
    assert exposure(tmp_path) <= MOST_EXPOSED
    # With the bus's credential, as the example drop-in gives it.
    drop_in = tmp_path / "etc/systemd/system" / f"{INSTANCE}.d"
    drop_in.mkdir(parents=True)
    example = tmp_path / "usr/share/doc/sa110-status-monitor/examples/bus.conf"
    (drop_in / "bus.conf").write_text(example.read_text())
    adapter = INSTANCE.split("@")[1].replace(".service", "")
    (tmp_path / f"etc/sa110-status-monitor/{adapter}.bus").write_text("bed-b1:secret\n")
    assert unit_findings(tmp_path) == []
    assert exposure(tmp_path) <= MOST_EXPOSED
    # Read, as a key it does not know shows.
    (drop_in / "bus.conf").write_text(example.read_text().replace("LoadCredential=",
                                                                  "LoadCredentail="))
    assert any("LoadCredentail" in x for x in unit_findings(tmp_path))
    (drop_in / "bus.conf").unlink()
    # Shown to fail: a type systemd does not know, and the sandbox taken away.
    unit = tmp_path / UNIT
    good = unit.read_text()
    unit.write_text(good.replace("Type=exec", "Type=exek"))
    assert any("Failed to parse service type" in x for x in unit_findings(tmp_path))
    unit.write_text(re.sub(r"^(Protect|Restrict|Private|SystemCall|Capability|NoNewPrivileges|"
                           r"DynamicUser|DevicePolicy|MemoryDeny|LockPersonality).*\n", "",
                           good, flags=re.M))
    assert exposure(tmp_path) > MOST_EXPOSED


def test_the_service_for_a_ward_view_verifies_and_is_sandboxed(release_build, tmp_path):
    installed(release_build, tmp_path)
    assert unit_findings(tmp_path, WARD_INSTANCE) == []
    assert exposure(tmp_path, WARD_INSTANCE) <= MOST_EXPOSED
    unit = tmp_path / "usr/lib/systemd/system/ward_view@.service"
    good = unit.read_text()
    unit.write_text(good.replace("LoadCredential=", "LoadCredentail="))
    assert any("LoadCredentail" in x for x in unit_findings(tmp_path, WARD_INSTANCE))
    unit.write_text(re.sub(r"^(Protect|Restrict|Private|SystemCall|Capability|NoNewPrivileges|"
                           r"DynamicUser|DevicePolicy|MemoryDeny|LockPersonality).*\n", "",
                           good, flags=re.M))
    assert exposure(tmp_path, WARD_INSTANCE) > MOST_EXPOSED


def test_the_shipped_alert_rules_are_rules(release_build, tmp_path):
    installed(release_build, tmp_path)
    rules = tmp_path / "usr/share/sa110-status-monitor/status_monitor.rules.yml"
    r = subprocess.run(["promtool", "check", "rules", str(rules)], capture_output=True, text=True)
    assert r.returncode == 0 and "SUCCESS: 4 rules found" in r.stdout, r.stdout + r.stderr
    example = tmp_path / "usr/share/doc/sa110-status-monitor/examples/alertmanager.yml"
    r = subprocess.run(["amtool", "check-config", str(example)], capture_output=True, text=True)
    assert r.returncode == 0 and "SUCCESS" in r.stdout, r.stdout + r.stderr


def test_the_shipped_ward_bus_configuration_is_one_nats_server_takes(release_build, tmp_path):
    installed(release_build, tmp_path)
    example = tmp_path / "usr/share/doc/sa110-status-monitor/examples/nats-ward.conf"
    r = subprocess.run(["nats-server", "-c", str(example), "-t"], capture_output=True, text=True)
    assert r.returncode == 0 and "is valid" in r.stdout + r.stderr, r.stdout + r.stderr


def test_an_install_under_another_prefix_names_its_own_paths(release_build, tmp_path):
    """cmake --install --prefix /usr/local, as the README has it: the service
    starts the program where it was installed, and the docs name the rules
    and the examples where they are; every relative link of the installed
    docs reaches a file installed beside them."""
    sh("cmake", "--install", str(release_build), "--prefix", "/usr/local",
       env=dict(os.environ, DESTDIR=str(tmp_path)))
    root = tmp_path / "usr/local"
    unit = (root / "lib/systemd/system/status_monitor@.service").read_text()
    exec_start = re.search(r"^ExecStart=(\S+) ", unit, re.M).group(1)
    assert exec_start == "/usr/local/bin/status_monitor"
    assert (tmp_path / exec_start.lstrip("/")).is_file()
    ward_unit = (root / "lib/systemd/system/ward_view@.service").read_text()
    assert re.search(r"^ExecStart=(\S+) ", ward_unit, re.M).group(1) == "/usr/local/bin/ward_view"
    docs = root / "share/doc/sa110-status-monitor"
    for page in docs.glob("*.md"):
        text = page.read_text()
        for path in re.findall(r"(/usr/\S*sa110-status-monitor\S*?)[`\s]", text):
            assert path.startswith("/usr/local/"), (page.name, path)
            assert (tmp_path / path.lstrip("/")).exists(), (page.name, path)
        for link in re.findall(r"\]\(([^)#:]+)\)", text):
            assert (docs / link).is_file(), (page.name, link)


def test_the_man_page_check_sees_a_warning_that_leaves_the_status_0(tmp_path):
    page = tmp_path / "bad.1"
    page.write_text(BAD_PAGE)
    status, _, _ = man_warnings(page)
    findings = man_findings(page)
    assert status == 0 and findings and all("BOGUS" in x for x in findings), findings


def test_debian_package_is_clean_under_lintian_and_runs(release_build, tmp_path):
    sh("cpack", "-G", "DEB", cwd=release_build)
    debs = sorted(release_build.glob("*.deb"))
    assert [d.name for d in debs] == [f"sa110-status-monitor_{version()}_amd64.deb"]
    deb = debs[0]
    assert lintian_findings(deb) == []
    fields = {k: sh("dpkg-deb", "-f", str(deb), k).stdout.strip()
              for k in ("Version", "Depends", "Maintainer", "Section")}
    assert fields["Version"] == version()
    # Where the serial tools people install are.
    assert fields["Section"] == "comm"
    assert fields["Depends"].startswith("libc6")
    unpacked = tmp_path / "unpacked"
    sh("dpkg-deb", "-x", str(deb), str(unpacked))
    assert files_under(unpacked) == GROUND_FILES
    out = sh(str(unpacked / "usr/bin/status_monitor"), "--version").stdout
    assert out == f"status_monitor {version()}\n"
    # What apt install ./file.deb would do, without doing it: the same
    # whether this machine has the package already, in any version.
    sim = subprocess.run(["apt-get", "install", "-s", "--reinstall", "--allow-downgrades",
                          str(deb)], capture_output=True, text=True)
    assert sim.returncode == 0 and "Inst sa110-status-monitor" in sim.stdout, sim.stderr


def test_the_release_build_is_fortified(release_build):
    """The fortified variants of the C library's functions, as lintian's
    hardening check looks for them."""
    for program in ("status_monitor", "ward_view"):
        symbols = sh("nm", "-D", "--undefined-only", str(release_build / program)).stdout
        assert re.search(r"__\w+_chk@", symbols), (program, symbols)


def test_the_lintian_check_sees_a_warning_that_leaves_the_status_0(release_build, tmp_path):
    """The package made again with one fault that lintian only warns of: a
    synopsis that starts with an article."""
    sh("cpack", "-G", "DEB", cwd=release_build)
    deb = sorted(release_build.glob("*.deb"))[0]
    tree = tmp_path / "tree"
    sh("dpkg-deb", "-R", str(deb), str(tree))
    control = tree / "DEBIAN" / "control"
    text = control.read_text()
    control.write_text(re.sub(r"^Description: ", "Description: A ", text, flags=re.M))
    faulty = tmp_path / "faulty.deb"
    sh("dpkg-deb", "--root-owner-group", "-b", str(tree), str(faulty))
    findings = lintian_findings(faulty)
    assert findings and all(x.startswith("W: ") for x in findings), findings
    assert any("description-synopsis-starts-with-article" in x for x in findings), findings


@pytest.fixture(scope="module")
def board_build():
    build = os.environ.get("SA110_BOARD_BUILD")
    if not build:
        pytest.skip("SA110_BOARD_BUILD not set: the board build to install")
    return build


def board_tools(build):
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    return {k: re.search(rf"^{k}:FILEPATH=(.*)$", cache, re.M).group(1)
            for k in ("BOARD_OBJDUMP", "BOARD_READELF")}


def test_board_install_is_the_stripped_armv4_binary_and_its_notices(board_build, tmp_path):
    files = installed(board_build, tmp_path)
    assert files == BOARD_FILES
    assert os.access(tmp_path / "etc/init.d/sa110_control", os.X_OK)
    binary = str(tmp_path / "usr/bin/sa110_control")
    tools = board_tools(board_build)
    sections = sh(tools["BOARD_READELF"], "-S", "-W", binary).stdout
    assert ".symtab" not in sections and ".debug" not in sections
    # Stripped, the literal pools no longer say they are data, so the
    # instructions are judged where they still do: the loaded image is the
    # same bytes as the built binary's, every instruction of which is ARMv4.
    built = os.path.join(board_build, "sa110_control")
    objcopy = tools["BOARD_OBJDUMP"].replace("objdump", "objcopy")
    images = []
    for n, path in enumerate((binary, built)):
        image = tmp_path / f"image{n}"
        sh(objcopy, "-O", "binary", path, str(image))
        images.append(image.read_bytes())
    assert images[0] == images[1] and len(images[0]) > 4096
    count, bad = binary_checks.non_armv4(tools["BOARD_OBJDUMP"], built)
    assert count > 1000 and bad == []
    doc = tmp_path / "usr/share/doc/sa110_control"
    assert f"sa110_control {version()}" in (doc / "README").read_text()
    assert "Regents of the University of California" in (doc / "klibc.copyright").read_text()
    assert "GCC RUNTIME LIBRARY EXCEPTION" in (doc / "libgcc.copyright").read_text()


def test_board_binary_is_the_same_bytes_from_build_to_build(board_build, tmp_path):
    # A second board build from nothing, beside the first.
    again = tmp_path / "board"
    sh("cmake", "-S", SOURCE, "-B", str(again), "-G", "Ninja",
       f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/board.cmake", "-DCMAKE_BUILD_TYPE=MinSizeRel",
       "-DSA110_TESTS=OFF")
    sh("cmake", "--build", str(again), "--target", "sa110_control_stripped")
    first = open(os.path.join(board_build, "sa110_control.stripped"), "rb").read()
    assert (again / "sa110_control.stripped").read_bytes() == first


def test_board_tarball_holds_the_same_tree(board_build, tmp_path):
    out = tmp_path / "packages"
    sh("cpack", "-G", "TGZ", "-B", str(out), cwd=board_build)
    # Unpacked at a board's root, it is the install.
    with tarfile.open(out / f"sa110_control-{version()}-board-armv4.tar.gz") as tar:
        members = {m.name: m.mode for m in tar.getmembers() if m.isfile()}
    assert set(members) == BOARD_FILES
    assert members["usr/bin/sa110_control"] & 0o111 and members["etc/init.d/sa110_control"] & 0o111


@pytest.mark.parametrize("toolchain", ["board.cmake", "arm-linux-gnueabi.cmake"])
def test_a_missing_cross_compiler_is_said_with_the_command_that_fixes_it(toolchain, tmp_path):
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("cmake", "ninja", "sh", "uname"):
        found = subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                               text=True).stdout.strip()
        os.symlink(found, tools / tool)
    r = subprocess.run(["cmake", "-S", SOURCE, "-B", str(tmp_path / "build"), "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/{toolchain}"],
                       capture_output=True, text=True, env=dict(os.environ, PATH=str(tools)))
    assert r.returncode != 0
    assert "apt-get install g++-arm-linux-gnueabi" in r.stdout + r.stderr, r.stdout + r.stderr
