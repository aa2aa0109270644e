// How this house reaches a ward's bus (NATS): the credentials read from
// their file and the connection's options, the same for a station that
// publishes (bus.h) and a view that reads (the ward's view).
//
//   - the credentials: "USER:PASSWORD" on the file's first line, or a NATS
//     .creds file (a JWT and its key); a file every user of the machine may
//     read is refused;
//   - the servers: a comma-separated list, each tried in turn, tls:// for
//     TLS (with the CA given, or the system's);
//   - a bus that stops answering is found within seconds (a ping every 2 s,
//     two unanswered), and tried again for ever, every half second.
#pragma once

#include <nats/nats.h>

#include <string>

struct bus_login {
  std::string user, password;  // USER:PASSWORD
  std::string creds_file;      // or a .creds file
};

// False, with why, when the file cannot be read, may be read by anyone, or
// holds neither form.
bool bus_read_credentials(const char *path, bus_login *out, std::string *why);

// Sets `o` for the servers in `url`, the login, the CA (empty: the
// system's) and the client's name the server shows.
natsStatus bus_connection_options(natsOptions *o, const std::string &url, const bus_login &login,
                                  const std::string &ca, const std::string &name);

// What went wrong, in the library's words (its last error, when it has one).
std::string bus_status_words(natsConnection *nc, natsStatus s);
