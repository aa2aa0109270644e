#include "ward/ward_bus.h"

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "monitor/bus_connect.h"
#include "monitor/report.h"
#include "ward/ward_board.h"

namespace {

// How long the watch waits for the next put before it looks at the clock
// (the board's silences) and at the connection again.
constexpr int look_ms = 250;
// A bed's records: how long the stream may take to answer.
constexpr int history_wait_ms = 5000;

// The reader's state: one value, made anew by each start.
struct reader_state {
  std::string url, ward, ca, bucket, stream, subjects;
  bus_login login;
  natsConnection *nc = nullptr;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> up{false};
  std::atomic<bool> rewatch{false};  // a reconnection: the watch is made again
  double away_since_s = 0;
  bool said_away = false;
  std::string said_why;  // the reason last said while the bus is not reached
  std::atomic<bool> ever_up{false};
  // The reads of a bed's records under way (each on a thread of its own,
  // behind histories_lock): the connection is let go only once they end.
  unsigned histories = 0;
};

std::mutex histories_lock;
std::condition_variable histories_ended;

reader_state *r = nullptr;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string server_of(natsConnection *nc) {
  char url[256] = "";
  if (nc == nullptr || natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return "";
  return url;
}

void went_away(natsConnection *nc, void *) {
  if (r->stopping) return;
  const char *last = nullptr;
  std::string why = "the connection was lost";
  if (natsConnection_GetLastError(nc, &last) != NATS_OK && last != nullptr && last[0] != '\0') {
    why = last;
  }
  r->up = false;
  if (!r->said_away) {
    r->said_away = true;
    r->away_since_s = now_s();
    report("the bus %s is away (%s): no bed shown is current until it is back", r->url.c_str(),
           why.c_str());
  }
  board_bus(false, why);
}

void came(natsConnection *nc, bool again) {
  const std::string server = server_of(nc);
  if (!again) {
    report("the ward %s is read from the bus %s (%s)", r->ward.c_str(), r->url.c_str(),
           server.c_str());
  } else if (r->said_away) {
    report("the bus %s is back after %.1f s (%s)", r->url.c_str(), now_s() - r->away_since_s,
           server.c_str());
  }
  r->said_away = false;
  r->said_why.clear();
  r->ever_up = true;
  r->rewatch = true;
  r->up = true;
  board_bus(true, server);
}

void connected(natsConnection *nc, void *) { came(nc, false); }
void reconnected(natsConnection *nc, void *) { came(nc, true); }

// The watch of the bucket on this connection, made when the bus is there.
struct watch {
  jsCtx *js = nullptr;
  kvStore *kv = nullptr;
  kvWatcher *w = nullptr;
  bool said_no_bucket = false;
};

void unwatch(watch &w) {
  if (w.w != nullptr) kvWatcher_Destroy(w.w);
  if (w.kv != nullptr) kvStore_Destroy(w.kv);
  if (w.js != nullptr) jsCtx_Destroy(w.js);
  w.w = nullptr;
  w.kv = nullptr;
  w.js = nullptr;
}

bool make_watch(watch &w) {
  natsStatus s = natsConnection_JetStream(&w.js, r->nc, nullptr);
  if (s == NATS_OK) s = js_KeyValue(&w.kv, w.js, r->bucket.c_str());
  if (s == NATS_NOT_FOUND) {
    if (!w.said_no_bucket) {
      report("the ward's bucket %s is not on the bus yet: no station of ward %s has come",
             r->bucket.c_str(), r->ward.c_str());
      w.said_no_bucket = true;
    }
    unwatch(w);
    return false;
  }
  kvWatchOptions o;
  kvWatchOptions_Init(&o);
  o.IgnoreDeletes = true;
  if (s == NATS_OK) s = kvStore_WatchAll(&w.w, w.kv, &o);
  if (s != NATS_OK) {
    report("the ward's bucket %s cannot be watched (%s): tried again", r->bucket.c_str(),
           bus_status_words(r->nc, s).c_str());
    unwatch(w);
    return false;
  }
  if (w.said_no_bucket) report("the ward's bucket %s is there", r->bucket.c_str());
  w.said_no_bucket = false;
  return true;
}

void take(kvEntry *e) {
  const char *key = kvEntry_Key(e);
  const auto *value = static_cast<const char *>(kvEntry_Value(e));
  const int length = kvEntry_ValueLen(e);
  if (kvEntry_Operation(e) == kvOp_Put && value != nullptr && length > 0 &&
      board_put(key, value, static_cast<std::size_t>(length), kvEntry_Revision(e),
                kvEntry_Created(e)) == board_taken::refused) {
    // Nothing a screen must take for a bed's state.
    report(
        "a state under %.40s in the ward's bucket is not taken: not a bed's, not JSON, or too "
        "long",
        key);
  }
  kvEntry_Destroy(e);
}

// Until the bus is first reached, why (a refused login, a server that is
// not there) is said once for each new reason, and shown on every screen;
// once it has been, its going away says why (went_away).
void say_why_not_reached() {
  const char *last = nullptr;
  if (natsConnection_GetLastError(r->nc, &last) == NATS_OK || last == nullptr || last[0] == '\0' ||
      r->said_why == last) {
    return;
  }
  r->said_why = last;
  report("the bus %s is not reached (%s): tried again every half second", r->url.c_str(), last);
  board_bus(false, last);
}

void read_the_ward() {
  watch w;
  double pause_until = 0;
  while (!r->stopping) {
    if (!r->ever_up) say_why_not_reached();
    if (r->rewatch.exchange(false)) unwatch(w);
    if (w.w == nullptr && r->up && now_s() >= pause_until && !make_watch(w)) {
      pause_until = now_s() + 1;
    }
    if (w.w == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(look_ms));
    } else {
      kvEntry *e = nullptr;
      const natsStatus s = kvWatcher_Next(&e, w.w, look_ms);
      if (s == NATS_OK && e != nullptr) {
        take(e);
      } else if (s != NATS_OK && s != NATS_TIMEOUT) {
        unwatch(w);
        pause_until = now_s() + 1;
      }
    }
    board_tick();
  }
  unwatch(w);
}

std::string json_string(const std::string &s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
  return out;
}

bool read_history(const std::string &bed, std::string *out);

// One read of a bed's records, counted while it runs.
struct history_read {
  history_read() {
    const std::lock_guard<std::mutex> hold(histories_lock);
    ++r->histories;
  }
  ~history_read() {
    const std::lock_guard<std::mutex> hold(histories_lock);
    --r->histories;
    histories_ended.notify_all();
  }
  history_read(const history_read &) = delete;
  history_read &operator=(const history_read &) = delete;
};

}  // namespace

bool ward_bus_start(const ward_bus_settings &s, std::string *why) {
  static reader_state state;
  r = &state;
  r->url = s.url;
  r->ward = s.ward;
  r->ca = s.ca != nullptr ? s.ca : "";
  r->bucket = std::string("ward_") + s.ward;
  r->stream = std::string("WARD_") + s.ward;
  if (s.credentials != nullptr && !bus_read_credentials(s.credentials, &r->login, why)) {
    return false;
  }
  natsOptions *o = nullptr;
  natsStatus st = natsOptions_Create(&o);
  if (st == NATS_OK) {
    st = bus_connection_options(o, r->url, r->login, r->ca, "ward_view " + r->ward);
  }
  // Not there at the start is no failure: tried again in the background,
  // said by the board until it is.
  if (st == NATS_OK) st = natsOptions_SetRetryOnFailedConnect(o, true, connected, nullptr);
  if (st == NATS_OK) st = natsOptions_SetDisconnectedCB(o, went_away, nullptr);
  if (st == NATS_OK) st = natsOptions_SetReconnectedCB(o, reconnected, nullptr);
  if (st == NATS_OK) {
    st = natsConnection_Connect(&r->nc, o);
    if (st == NATS_NOT_YET_CONNECTED) {
      report("the bus %s is not there yet: tried again every half second", r->url.c_str());
      r->said_away = true;
      r->away_since_s = now_s();
      st = NATS_OK;
    } else if (st == NATS_OK) {
      // There at once: the library calls back only for a connection made
      // later.
      came(r->nc, false);
    }
  }
  natsOptions_Destroy(o);
  if (st != NATS_OK) {
    *why = "the bus " + r->url + ": " + bus_status_words(r->nc, st);
    return false;
  }
  r->thread = std::thread(read_the_ward);
  return true;
}

bool ward_bus_history(const std::string &bed, std::string *out) {
  const history_read counted;
  if (r->stopping) {
    *out = "the view is ending";
    return false;
  }
  return read_history(bed, out);
}

namespace {

bool read_history(const std::string &bed, std::string *out) {
  if (!board_bed_name_ok(bed.c_str())) {
    *out = "no such bed";
    return false;
  }
  if (!r->up) {
    *out = "the bus is away: the bed's records cannot be read now";
    return false;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = history_wait_ms;
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = r->stream.c_str();
  so.Ordered = true;
  so.Config.DeliverPolicy = js_DeliverAll;
  const std::string subject = "ward." + r->ward + ".bed." + bed + ".record";
  jsCtx *js = nullptr;
  natsSubscription *sub = nullptr;
  jsErrCode je = static_cast<jsErrCode>(0);
  natsStatus s = natsConnection_JetStream(&js, r->nc, &jo);
  // The bed's last record now: the read ends with it (a push consumer's
  // count of what is pending leaves out what it has pushed already).
  std::uint64_t last = 0;
  natsMsg *newest = nullptr;
  if (s == NATS_OK) s = js_GetLastMsg(&newest, js, r->stream.c_str(), subject.c_str(), &jo, &je);
  if (s == NATS_OK) {
    last = natsMsg_GetSequence(newest);
    natsMsg_Destroy(newest);
  } else if (s == NATS_NOT_FOUND || je == JSNoMessageFoundErr) {
    s = NATS_OK;  // none kept
  }
  if (s == NATS_OK && last > 0) s = js_SubscribeSync(&sub, js, subject.c_str(), &jo, &so, &je);
  std::uint64_t at = 0;
  std::deque<std::string> kept;
  unsigned long long cut = 0, refused = 0;
  while (s == NATS_OK && at < last) {
    natsMsg *m = nullptr;
    s = natsSubscription_NextMsg(&m, sub, history_wait_ms);
    if (s != NATS_OK) break;
    jsMsgMetaData *meta = nullptr;
    if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
      at = meta->Sequence.Stream;
      jsMsgMetaData_Destroy(meta);
    } else {
      at = last;
    }
    const char *data = natsMsg_GetData(m);
    const int length = natsMsg_GetDataLength(m);
    if (data != nullptr && length > 0 && ward_json_object(data, static_cast<std::size_t>(length))) {
      kept.emplace_back(data, static_cast<std::size_t>(length));
      if (kept.size() > ward_history_most) {
        kept.pop_front();
        ++cut;
      }
    } else {
      ++refused;
    }
    natsMsg_Destroy(m);
  }
  if (sub != nullptr) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  if (s != NATS_OK) {
    *out = "the bed's records cannot be read from the bus now (" + bus_status_words(r->nc, s) + ")";
    if (js != nullptr) jsCtx_Destroy(js);
    return false;
  }
  if (js != nullptr) jsCtx_Destroy(js);
  std::size_t size = 64;
  for (const std::string &k : kept) size += k.size() + 2;
  out->clear();
  out->reserve(size);
  *out = "{\"bed\": \"" + json_string(bed) + "\", \"cut\": " + std::to_string(cut) +
         ", \"refused\": " + std::to_string(refused) + ", \"records\": [";
  bool first = true;
  for (const std::string &k : kept) {
    if (!first) *out += ",\n";
    *out += k;
    first = false;
  }
  *out += "]}";
  return true;
}

}  // namespace

void ward_bus_stop() {
  if (r == nullptr) return;
  r->stopping = true;
  if (r->thread.joinable()) r->thread.join();
  if (r->nc != nullptr) {
    // Closed first, so that a bed's read under way ends at once, and let go
    // once none is left.
    natsConnection_Close(r->nc);
    std::unique_lock<std::mutex> hold(histories_lock);
    histories_ended.wait_for(hold, std::chrono::seconds(10), [] { return r->histories == 0; });
    if (r->histories == 0) natsConnection_Destroy(r->nc);
    r->nc = nullptr;
  }
}
