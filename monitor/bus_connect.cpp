/*
 * Turns a credentials file into a login, then a login and a server list into NATS client options.
 * The login carries either a user and password or the path of a .creds file, and the options code
 * applies whichever is filled in. Failures come back as words or as a natsStatus for the caller to
 * report.
 */
#include "monitor/bus_connect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

bool bus_read_credentials(const char *path, bus_login *out, std::string *why) {
  struct stat st {};
  FILE *f = fopen(path, "re");
  // The checks use the open descriptor, so the mode tested belongs to the very file that is read.
  if (f == nullptr || fstat(fileno(f), &st) != 0) {
    *why = std::string("cannot read the bus's credentials ") + path + ": " + strerror(errno);
    if (f != nullptr) fclose(f);
    return false;
  }
  if ((st.st_mode & S_IROTH) != 0) {
    fclose(f);
    *why = std::string("the bus's credentials ") + path +
           " can be read by every user of this machine: make it readable by its own user only "
           "(chmod o-r)";
    return false;
  }
  char text[4096];
  // One byte is kept back for the terminator, which strstr and strcspn below rely on.
  const std::size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  if (strstr(text, "-----BEGIN NATS USER JWT-----") != nullptr) {
    // Only the path is kept: the library reads the JWT and key from it.
    out->creds_file = path;
    return true;
  }
  const std::string line(text, strcspn(text, "\r\n"));
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    *why = std::string("the bus's credentials ") + path +
           " hold neither USER:PASSWORD on their first line nor a NATS .creds file";
    return false;
  }
  // The first colon divides, so "ann:x:y" gives user "ann" and password "x:y".
  out->user = line.substr(0, colon);
  out->password = line.substr(colon + 1);
  return true;
}

natsStatus bus_connection_options(natsOptions *o, const std::string &url, const bus_login &login,
                                  const std::string &ca, const std::string &name) {
  // A cluster's servers, each tried in turn.
  std::vector<std::string> servers;
  // For "a,b" the starts are 0 and 2; then at becomes 4, past the size of 3, and the loop ends.
  for (std::size_t at = 0; at <= url.size();) {
    const std::size_t comma = std::min(url.find(',', at), url.size());
    servers.push_back(url.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char *> listed;
  // These pointers borrow from servers, so it must be complete first: growing it could move the
  // strings.
  for (const std::string &one : servers) listed.push_back(one.c_str());
  natsStatus s = natsOptions_SetServers(o, listed.data(), static_cast<int>(listed.size()));
  if (s == NATS_OK) s = natsOptions_SetName(o, name.c_str());
  if (s == NATS_OK && !login.user.empty()) {
    s = natsOptions_SetUserInfo(o, login.user.c_str(), login.password.c_str());
  }
  if (s == NATS_OK && !login.creds_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(o, login.creds_file.c_str(), nullptr);
  }
  if (s == NATS_OK && url.rfind("tls://", 0) == 0) s = natsOptions_SetSecure(o, true);
  if (s == NATS_OK && !ca.empty()) s = natsOptions_LoadCATrustedCertificates(o, ca.c_str());
  // A bus that stops answering is found within seconds, not minutes.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(o, 500);
  return s;
}

std::string bus_status_words(natsConnection *nc, natsStatus s) {
  const char *last = nullptr;
  // Without a connection, or with no error text on it, the status's own text serves.
  if (nc != nullptr && natsConnection_GetLastError(nc, &last) != NATS_OK && last != nullptr &&
      last[0] != '\0') {
    return last;
  }
  return natsStatus_GetText(s);
}
