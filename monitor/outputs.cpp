#include "monitor/outputs.h"

#include "monitor/alarms.h"
#include "monitor/bus.h"
#include "monitor/page_history.h"
#include "monitor/store.h"
#include "monitor/watch_output.h"

namespace {

outputs_on on{};
unsigned long long numbered = 0;  // the watch's records, where no store numbers them

bool every_output(const watch_record &r) {
  char json[watch_json_room];
  const std::size_t length = on.store || on.page || on.bus ? watch_json(r, json, sizeof json) : 0;
  // Kept before it is shown anywhere: what a person saw is in the store.
  const unsigned long long number = on.store ? store_add(r, json) : ++numbered;
  const bool ok = watch_output(r);
  if (on.page) page_history_add(r, json, length);
  if (on.bus) bus_add(number, json, length);
  return ok;
}

// The read loop's records pass through the alarm model on their way to the
// outputs, which get the alarms it makes after the record that made them.
bool watched_record(const watch_record &r) { return alarms_take(r, every_output); }

// What falls due while the line is quiet: an alarm's escalation, the
// store's sync.
double due_at() {
  const double alarm = alarms_due_at(), sync = store_sync_due_at();
  return alarm < 0 || (sync >= 0 && sync < alarm) ? sync : alarm;
}

bool fall_due(const watch_moment &now) {
  store_sync();
  return alarms_tick(now, every_output);
}

// Before each wait: the store committed, standard output written out, the
// page's clients woken, the disk given the store once its second is up, and
// then the bus woken, which may read back from the store what it missed.
bool flush_outputs() {
  store_flush();
  const bool ok = watch_output_flush();
  if (on.page) page_history_wake();
  store_sync();
  bus_flush();
  return ok;
}

}  // namespace

void outputs_begin(const outputs_on &now) {
  on = now;
  numbered = 0;
}

loop_hooks outputs_hooks() { return {watched_record, flush_outputs, due_at, fall_due}; }

bool outputs_take(const watch_record &r) { return every_output(r); }
