#include "monitor/bus.h"

#include <nats/nats.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/bus_connect.h"
#include "monitor/page_history.h"
#include "monitor/page_server.h"
#include "monitor/report.h"
#include "monitor/store.h"
#include "monitor/text.h"
#include "monitor/time_words.h"
#include "monitor/watch.h"
#include "monitor/watch_output.h"

namespace {

// A batch: published without waiting for each acknowledgement, then all of
// them waited for at once.
constexpr std::size_t batch_most = 256;
constexpr int ack_wait_ms = 5000;
// The state put in the ward's bucket at most this often.
constexpr double state_every_s = 0.25;
// A gap the store does not fill by then was never stored: lost.
constexpr double store_gap_wait_s = 3.0;

struct queued {
  unsigned long long number;
  std::size_t length;
  char json[watch_json_room];
};

struct published {
  std::string watch;
  long long number;
  std::string json;
};

// The publisher's state: the read loop's thread puts records in, the
// publisher's thread takes them out; one lock for both, held only to copy.
struct bus_state {
  bool on = false;
  std::string url, ward, bed, ca;
  bus_login login;
  double keep_hours = 72;
  int replicas = 1;
  bool from_store = false;
  std::string watch_id, mark;  // the watch now, and its mark's JSON
  std::string subject, stream, bucket;

  std::mutex lock;
  std::condition_variable wake;
  std::vector<queued> ring = std::vector<queued>(bus_queue_room);
  std::size_t first = 0, count = 0;       // the oldest record not yet taken, and how many
  unsigned long long dropped_before = 0;  // numbers below this left the queue untaken
  unsigned long long last_number = 0;     // the newest record queued
  bool stopping = false;
  double drain_until = 0;  // seconds on the watch's clock

  std::atomic<bool> up{false};
  std::atomic<unsigned long long> published_n{0}, lost_n{0};
  std::atomic<bool> ack_failed{false};
  std::atomic<bool> moved{false};  // the library took the connection to another server
  std::thread publisher;
};

bus_state *b = nullptr;

const char *subject_safe_chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

bool loopback_host(const std::string &host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0;
}

// A record as the bus carries it: the watch and the number first.
std::string on_the_bus(const std::string &watch, long long number, const char *json,
                       std::size_t length) {
  std::string out = "{\"watch\": \"" + watch + "\", \"number\": " + std::to_string(number);
  if (length > 2) out += ", ";
  out.append(json + 1, length - 1);
  return out;
}

// Where the stream has this bed: the watch and number of its last record
// (number -1 and no watch when it has none).
struct position {
  std::string watch;
  long long number = -1;
};

// The publisher's own: its connection and what it has said.
struct link {
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  jsCtx *state_js = nullptr;  // the state's: a put waits a second at most
  kvStore *kv = nullptr;
  bool ready = false;  // the stream checked on this connection
  std::string server;  // the server it is on
  bool bucket_tried = false, said_bucket = false;
  watch_moment bucket_tried_at{};
  bool said_away = false, ever_up = false;
  watch_moment away_since{};
  position at;               // what the stream has of this bed
  watch_moment gap_since{};  // when a gap the store should fill was first seen
  bool in_gap = false;
  unsigned long long state_records = ~0ull;
  watch_moment state_at{};
};

void say_away(link &l, const std::string &why) {
  b->up = false;
  if (l.said_away) return;
  l.said_away = true;
  l.away_since = watch_now();
  report("the bus %s is away (%s): records wait for it%s", b->url.c_str(), why.c_str(),
         b->from_store ? ", the store keeps what the queue cannot"
                       : ", the oldest lost past the queue's room");
}

void say_back(link &l) {
  b->up = true;
  if (!l.ever_up) {
    report("the watch is published on the bus %s as %s%s", b->url.c_str(), b->subject.c_str(),
           l.said_away ? ", the bus there at last" : "");
  } else if (l.said_away) {
    report("the bus %s is back after %.1f s", b->url.c_str(),
           watch_between(l.away_since, watch_now()));
  }
  l.said_away = false;
  l.ever_up = true;
}

void err_handler(jsCtx *, jsPubAckErr *, void *) { b->ack_failed = true; }

void reconnected(natsConnection *, void *) { b->moved = true; }

std::string server_now(natsConnection *nc) {
  char url[256] = "";
  if (nc == nullptr || natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK) return "";
  return url;
}

bool connect(link &l, std::string *why) {
  natsOptions *o = nullptr;
  natsStatus s = natsOptions_Create(&o);
  if (s == NATS_OK) {
    s = bus_connection_options(o, b->url, b->login, b->ca, "status_monitor " + b->subject);
  }
  // Nothing published while away is buffered by the library: the queue
  // and the store keep it, and the stream is asked where it was.
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, 0);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(o, reconnected, nullptr);
  if (s == NATS_OK) s = natsConnection_Connect(&l.nc, o);
  natsOptions_Destroy(o);
  if (s != NATS_OK) {
    *why = bus_status_words(l.nc, s);
    if (l.nc != nullptr) natsConnection_Destroy(l.nc);
    l.nc = nullptr;
    return false;
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = ack_wait_ms;
  jo.PublishAsync.MaxPending = static_cast<int64_t>(batch_most);
  jo.PublishAsync.ErrHandler = err_handler;
  l.server = server_now(l.nc);
  s = natsConnection_JetStream(&l.js, l.nc, &jo);
  jsOptions state_options;
  jsOptions_Init(&state_options);
  state_options.Wait = 1000;
  if (s == NATS_OK) s = natsConnection_JetStream(&l.state_js, l.nc, &state_options);
  if (s != NATS_OK) {
    *why = bus_status_words(l.nc, s);
    return false;
  }
  return true;
}

void disconnect(link &l) {
  if (l.kv != nullptr) kvStore_Destroy(l.kv);
  if (l.js != nullptr) jsCtx_Destroy(l.js);
  if (l.state_js != nullptr) jsCtx_Destroy(l.state_js);
  l.state_js = nullptr;
  if (l.nc != nullptr) natsConnection_Destroy(l.nc);
  l.kv = nullptr;
  l.js = nullptr;
  l.nc = nullptr;
  l.ready = false;
}

// The ward's stream and bucket: made when absent, checked when present.
bool make_ready(link &l, std::string *why) {
  jsErrCode je = static_cast<jsErrCode>(0);
  jsStreamInfo *si = nullptr;
  natsStatus s = js_GetStreamInfo(&si, l.js, b->stream.c_str(), nullptr, &je);
  const std::string subjects = "ward." + b->ward + ".>";
  if (s == NATS_NOT_FOUND || je == JSStreamNotFoundErr) {
    jsStreamConfig c;
    jsStreamConfig_Init(&c);
    c.Name = b->stream.c_str();
    const char *list[1] = {subjects.c_str()};
    c.Subjects = list;
    c.SubjectsLen = 1;
    c.Storage = js_FileStorage;
    c.MaxAge = static_cast<int64_t>(b->keep_hours * 3600e9);
    c.Duplicates = static_cast<int64_t>(120e9);
    c.Replicas = b->replicas;
    s = js_AddStream(&si, l.js, &c, nullptr, &je);
    if (s == NATS_OK) {
      report("the bus's stream %s is made: %s, kept %g hours, %d cop%s", b->stream.c_str(),
             subjects.c_str(), b->keep_hours, b->replicas, b->replicas == 1 ? "y" : "ies");
    } else {
      // Another station of the ward made it first.
      s = js_GetStreamInfo(&si, l.js, b->stream.c_str(), nullptr, &je);
    }
  }
  if (s != NATS_OK) {
    *why = "the stream " + b->stream + ": " + bus_status_words(l.nc, s);
    return false;
  }
  bool covers = false;
  for (int i = 0; i < si->Config->SubjectsLen; ++i) {
    if (subjects == si->Config->Subjects[i] || strcmp(si->Config->Subjects[i], ">") == 0) {
      covers = true;
    }
  }
  char kept[160];
  snprintf(kept, sizeof kept, "%s keeps %g hours in %lld cop%s%s", b->stream.c_str(),
           static_cast<double>(si->Config->MaxAge) / 3600e9,
           static_cast<long long>(si->Config->Replicas), si->Config->Replicas == 1 ? "y" : "ies",
           covers ? "" : ", and not the ward's subjects");
  jsStreamInfo_Destroy(si);
  if (!covers) {
    *why = std::string("the stream ") + kept;
    return false;
  }
  // Where the stream has this bed.
  natsMsg *last = nullptr;
  s = js_GetLastMsg(&last, l.js, b->stream.c_str(), b->subject.c_str(), nullptr, &je);
  const position before = l.at;
  l.at = position{};
  if (s == NATS_OK) {
    char watch[40] = "";
    long long number = -1;
    if (sscanf(natsMsg_GetData(last), "{ \"watch\" : \"%32[0-9a-f]\" , \"number\" : %lld", watch,
               &number) == 2) {
      l.at.watch = watch;
      l.at.number = number;
    }
    natsMsg_Destroy(last);
  } else if (s != NATS_NOT_FOUND && je != JSNoMessageFoundErr) {
    *why = "the stream's last record of this bed: " + bus_status_words(l.nc, s);
    return false;
  }
  // Records whose acknowledgement was lost on the way were taken all the
  // same.
  if (!before.watch.empty() && before.watch == l.at.watch && l.at.number > before.number) {
    b->published_n += static_cast<unsigned long long>(l.at.number - before.number);
  }
  l.ready = true;
  return true;
}

// Publishes a batch and waits for every acknowledgement.
bool publish(link &l, const std::vector<published> &batch, std::string *why) {
  b->ack_failed = false;
  natsStatus s = NATS_OK;
  for (const published &p : batch) {
    const std::string id = p.watch + "-" + std::to_string(p.number);
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MsgId = id.c_str();
    s = js_PublishAsync(l.js, b->subject.c_str(), p.json.data(), static_cast<int>(p.json.size()),
                        &po);
    if (s != NATS_OK) break;
  }
  if (s == NATS_OK) {
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = ack_wait_ms;
    s = js_PublishAsyncComplete(l.js, &po);
  }
  if (s == NATS_OK && !b->ack_failed) return true;
  // What was not acknowledged is dropped: the stream is asked afterwards
  // what it has, and the rest is sent again.
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, l.js) == NATS_OK) natsMsgList_Destroy(&pending);
  *why = s != NATS_OK ? bus_status_words(l.nc, s) : "a record was refused";
  return false;
}

// The queue's records the stream has (published, or found there after a
// reconnection) leave it, unless pushed out of it meanwhile; the lock held.
void drop_taken(const link &l) {
  while (b->count > 0 && l.at.watch == b->watch_id &&
         static_cast<long long>(b->ring[b->first].number) <= l.at.number) {
    b->first = (b->first + 1) % bus_queue_room;
    --b->count;
  }
}

// The next records to publish: from the store, where the stream is behind
// what the queue holds, else from the queue.
std::vector<published> next_batch(link &l, bool *from_queue) {
  std::vector<published> batch;
  *from_queue = false;
  unsigned long long oldest_queued = 0, dropped_before = 0;
  {
    const std::lock_guard<std::mutex> hold(b->lock);
    drop_taken(l);
    oldest_queued = b->count > 0 ? b->ring[b->first].number : 0;
    dropped_before = b->dropped_before;
  }
  const bool this_watch = l.at.watch == b->watch_id;
  const long long next = this_watch ? l.at.number + 1 : -1;
  // Behind the queue: an earlier watch, this one's mark, or a gap.
  const bool behind =
      !this_watch || (oldest_queued != 0 && static_cast<long long>(oldest_queued) > next) ||
      (oldest_queued == 0 && dropped_before > static_cast<unsigned long long>(next));
  if (behind && b->from_store) {
    std::vector<store_missed> missed;
    // What the stream would still keep, when it has nothing of this bed.
    timespec since = watch_now().real;
    since.tv_sec -= static_cast<time_t>(b->keep_hours * 3600);
    char since_utc[32];
    time_utc(since, since_utc);
    if (store_records_after(l.at.watch.c_str(), l.at.number, since_utc, batch_most, &missed)) {
      for (const store_missed &m : missed) {
        if (m.watch == b->watch_id && oldest_queued != 0 &&
            static_cast<unsigned long long>(m.number) >= oldest_queued) {
          break;
        }
        batch.push_back(
            {m.watch, m.number, on_the_bus(m.watch, m.number, m.json.c_str(), m.json.size())});
      }
    }
    if (!batch.empty()) {
      l.in_gap = false;
      return batch;
    }
    // The store has not got them yet (committed within a second), or never
    // will (a failing store): waited for, then counted lost.
    if (this_watch && oldest_queued != 0) {
      if (!l.in_gap) {
        l.in_gap = true;
        l.gap_since = watch_now();
        return batch;
      }
      if (watch_between(l.gap_since, watch_now()) < store_gap_wait_s) return batch;
      b->lost_n += oldest_queued - static_cast<unsigned long long>(next);
    }
  }
  l.in_gap = false;
  if (!this_watch || next < 0) {
    // This watch is new to the stream: its mark first.
    batch.push_back({b->watch_id, 0, on_the_bus(b->watch_id, 0, b->mark.c_str(), b->mark.size())});
    return batch;
  }
  const std::lock_guard<std::mutex> hold(b->lock);
  for (std::size_t i = 0; i < b->count && batch.size() < batch_most; ++i) {
    const queued &q = b->ring[(b->first + i) % bus_queue_room];
    batch.push_back({b->watch_id, static_cast<long long>(q.number),
                     on_the_bus(b->watch_id, static_cast<long long>(q.number), q.json, q.length)});
  }
  *from_queue = true;
  return batch;
}

// The ward's bucket, made when absent; tried again a while after it could
// not be had (a cluster electing its leader), the records never waiting
// for it.
bool bucket_ready(link &l) {
  if (l.kv != nullptr) return true;
  const watch_moment at = watch_now();
  if (l.bucket_tried && watch_between(l.bucket_tried_at, at) < 5) return false;
  l.bucket_tried = true;
  l.bucket_tried_at = at;
  natsStatus s = js_KeyValue(&l.kv, l.state_js, b->bucket.c_str());
  if (s == NATS_NOT_FOUND) {
    kvConfig k;
    kvConfig_Init(&k);
    k.Bucket = b->bucket.c_str();
    k.History = 1;
    k.Replicas = b->replicas;
    k.StorageType = js_FileStorage;
    s = js_CreateKeyValue(&l.kv, l.state_js, &k);
  }
  if (s != NATS_OK) {
    l.kv = nullptr;
    if (!l.said_bucket) {
      report(
          "the bus's bucket %s cannot be had (%s): the bed's state waits for it, its records "
          "do not",
          b->bucket.c_str(), bus_status_words(l.nc, s).c_str());
      l.said_bucket = true;
    }
    return false;
  }
  l.said_bucket = false;
  return true;
}

// The bed's state now in the ward's bucket, when it has changed.
// Put again every few seconds unchanged, so a view sees its "now" move.
void put_state(link &l, bool last = false) {
  const page_snapshot now = page_history_snapshot();
  const watch_moment at = watch_now();
  if (!last && now.records == l.state_records && watch_between(l.state_at, at) < 5) return;
  if (!last && watch_between(l.state_at, at) < state_every_s) return;
  if (!bucket_ready(l)) return;
  std::string state = page_history_state();
  std::string alarms = "\"alarms_on\": [";
  bool first = true;
  for (std::size_t i = 0; i < now.alarm_count; ++i) {
    if (!now.alarms[i].on) continue;
    static const char *const priorities[] = {"low", "medium", "high"};
    alarms += first ? "" : ", ";
    char since[32];
    time_utc(now.alarms[i].since, since);
    alarms += "{\"name\": \"" + std::string(now.alarms[i].name) +
              "\", \"technical\": " + (now.alarms[i].technical ? "true" : "false") +
              ", \"priority\": \"" + priorities[static_cast<int>(now.alarms[i].priority)] +
              "\", \"since\": \"" + since + "\"}";
    first = false;
  }
  alarms += "], ";
  // Where the station's own page is, for a view's link to it.
  const char *page = page_server_url();
  if (page[0] != '\0') alarms += "\"page\": \"" + std::string(page) + "\", ";
  state.insert(1, "\"bed\": \"" + b->bed + "\", \"ward\": \"" + b->ward + "\", " + alarms);
  uint64_t revision = 0;
  if (kvStore_Put(&revision, l.kv, b->bed.c_str(), state.data(), static_cast<int>(state.size())) ==
      NATS_OK) {
    l.state_records = now.records;
    l.state_at = at;
  }
}

void wait_a_little(double seconds) {
  std::unique_lock<std::mutex> hold(b->lock);
  if (b->stopping) return;
  b->wake.wait_for(hold, std::chrono::duration<double>(seconds));
}

// Stopping, and the stream has every record of the watch (or the time
// given for it is up).
bool drained_or_late(const link &l) {
  const std::lock_guard<std::mutex> hold(b->lock);
  const bool all_taken =
      b->count == 0 && l.at.watch == b->watch_id &&
      static_cast<unsigned long long>(l.at.number < 0 ? 0 : l.at.number) >= b->last_number;
  return b->stopping && (all_taken || watch_at(watch_now()) >= b->drain_until);
}

void publisher() {
  link l;
  std::string why;
  while (!drained_or_late(l)) {
    if (l.nc == nullptr && !connect(l, &why)) {
      say_away(l, why);
      disconnect(l);
      wait_a_little(1.0);
      continue;
    }
    if (natsConnection_Status(l.nc) != NATS_CONN_STATUS_CONNECTED) {
      if (natsConnection_IsClosed(l.nc)) {
        say_away(l, bus_status_words(l.nc, NATS_CONNECTION_CLOSED));
        disconnect(l);
      } else {
        say_away(l, bus_status_words(l.nc, NATS_CONNECTION_DISCONNECTED));
        l.ready = false;
      }
      wait_a_little(0.2);
      continue;
    }
    if (!l.ready && !make_ready(l, &why)) {
      say_away(l, why);
      wait_a_little(1.0);
      continue;
    }
    say_back(l);
    if (b->moved.exchange(false)) {
      // Acknowledgements on the way may be lost: the stream is asked anew
      // where it has this bed.
      const std::string now_on = server_now(l.nc);
      report("the bus's server %s went away: the watch is published on %s now", l.server.c_str(),
             now_on.c_str());
      l.server = now_on;
      l.ready = false;
      continue;
    }
    bool from_queue = false;
    const std::vector<published> batch = next_batch(l, &from_queue);
    if (!batch.empty()) {
      if (!publish(l, batch, &why)) {
        say_away(l, why);
        l.ready = false;  // asked again where the stream is
        continue;
      }
      b->published_n += batch.size();
      l.at.watch = batch.back().watch;
      l.at.number = batch.back().number;
      if (from_queue) {
        const std::lock_guard<std::mutex> hold(b->lock);
        drop_taken(l);
      }
    }
    // The state once the records are out: they never wait for it.
    if (batch.empty()) put_state(l);
    // New records wake it; the state's changes come with them.
    if (batch.empty() || (!from_queue && l.in_gap)) wait_a_little(batch.empty() ? 1.0 : 0.25);
  }
  {
    const std::lock_guard<std::mutex> hold(b->lock);
    const unsigned long long taken =
        l.at.watch == b->watch_id ? static_cast<unsigned long long>(l.at.number) + 1 : 0;
    const unsigned long long untaken = b->last_number + 1 - taken;
    if (untaken > 0) {
      report("the bus did not take %llu record%s of the watch%s", untaken, untaken == 1 ? "" : "s",
             b->from_store ? ": the store keeps them, published at the next start with this store"
                           : ": lost");
      if (!b->from_store) b->lost_n += b->count;
    }
  }
  // The watch's last state: ended.
  if (l.nc != nullptr && natsConnection_Status(l.nc) == NATS_CONN_STATUS_CONNECTED) {
    put_state(l, true);
    natsConnection_FlushTimeout(l.nc, 1000);
  }
  disconnect(l);
  b->up = false;
}

}  // namespace

bool bus_name_is_plain(const char *name) {
  const std::size_t n = strlen(name);
  return n >= 1 && n <= 32 && strspn(name, subject_safe_chars) == n;
}

const char *bus_url_problem(const char *url) {
  if (url[0] == '\0') return "--bus needs the bus's address, nats://HOST:PORT";
  const std::string all = url;
  std::size_t at = 0;
  while (at <= all.size()) {
    const std::size_t comma = all.find(',', at);
    const std::string one =
        all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? all.size() + 1 : comma + 1;
    const bool tls = one.rfind("tls://", 0) == 0;
    if (!tls && one.rfind("nats://", 0) != 0) {
      return "--bus needs nats://HOST:PORT or tls://HOST:PORT (comma-separated for a cluster)";
    }
    const std::string rest = one.substr(tls ? 6 : 7);
    if (rest.find('@') != std::string::npos) {
      return "--bus takes no user or password: give them in the file of --bus-credentials";
    }
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size() ||
        strspn(rest.c_str() + colon + 1, "0123456789") != rest.size() - colon - 1 ||
        rest.find('/') != std::string::npos) {
      return "--bus needs nats://HOST:PORT or tls://HOST:PORT (comma-separated for a cluster)";
    }
    if (!tls && !loopback_host(rest.substr(0, colon))) {
      return "--bus: a bus on another machine is reached over TLS only: give it as "
             "tls://HOST:PORT";
    }
  }
  return nullptr;
}

bool bus_start(const bus_settings &s, const bus_watch &w, std::string *why) {
  static bus_state state;
  b = &state;
  if (s.credentials != nullptr && !bus_read_credentials(s.credentials, &b->login, why))
    return false;
  b->url = s.url;
  b->ward = s.ward;
  b->bed = s.bed;
  b->ca = s.ca != nullptr ? s.ca : "";
  b->keep_hours = s.keep_hours;
  b->replicas = s.replicas;
  b->from_store = s.from_store;
  b->watch_id = w.watch_id;
  b->subject = "ward." + b->ward + ".bed." + b->bed + ".record";
  b->stream = "WARD_" + b->ward;
  b->bucket = "ward_" + b->ward;
  char period[32];
  snprintf(period, sizeof period, "%g", w.period_s);
  b->mark = std::string("{\"event\": \"watch_began\", \"time\": \"") + w.started_utc +
            "\", \"device\": \"" + text_json_string(w.device) + "\", \"name\": \"" +
            text_json_string(w.name) + "\", \"period\": " + period + "}";
  b->on = true;
  b->publisher = std::thread(publisher);
  return true;
}

void bus_add(unsigned long long number, const char *json, std::size_t length) {
  if (b == nullptr || !b->on || length + 1 > watch_json_room) return;
  const std::lock_guard<std::mutex> hold(b->lock);
  if (b->count == bus_queue_room) {
    // Full: the oldest goes (sent from the store, or lost).
    b->dropped_before = b->ring[b->first].number + 1;
    if (!b->from_store) ++b->lost_n;
    b->first = (b->first + 1) % bus_queue_room;
    --b->count;
  }
  b->last_number = number;
  queued &q = b->ring[(b->first + b->count) % bus_queue_room];
  q.number = number;
  q.length = length;
  memcpy(q.json, json, length + 1);
  ++b->count;
  // A flood that never waits still wakes the publisher now and then.
  if (b->count % 64 == 0) b->wake.notify_one();
}

void bus_flush() {
  if (b != nullptr && b->on) b->wake.notify_one();
}

void bus_stop(double drain_s) {
  if (b == nullptr || !b->on) return;
  {
    const std::lock_guard<std::mutex> hold(b->lock);
    b->stopping = true;
    b->drain_until = watch_at(watch_now()) + drain_s;
  }
  b->wake.notify_one();
  b->publisher.join();
  b->on = false;
}

// Kept once the watch has ended: what was published and lost is still so.
bus_figures bus_figures_now() {
  if (b == nullptr) return {};
  std::size_t waiting = 0;
  {
    const std::lock_guard<std::mutex> hold(b->lock);
    waiting = b->count;
  }
  return {true, b->up.load(), b->published_n.load(), waiting, b->lost_n.load()};
}
