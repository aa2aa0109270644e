// Release semaphores: how the controller paces the six workers.
//
// Owns the two System V semaphore sets of the unit and the operations on them.
//
//   release set  key 0x1234, one counting semaphore per worker; semaphore n
//                belongs to worker n.  Identifier in `sem_id`.
//   command set  key 0x1235, same shape.  Identifier in `sem_id2`.  Created at
//                start-up; nothing waits on it.
//
// Both identifiers are set by the controller before it forks, so every worker
// holds them as inherited values.  A set that could not be created or attached
// leaves -1 in its identifier; every later operation on it fails at once.
//
// Releases are counted: a worker that is busy when a release arrives finds its
// count raised when it comes back to its wait and starts its next pass at once,
// so a worker k cycles behind runs k passes back to back.  Nothing here ever
// sets a count or removes a set: a set left by an earlier run is attached with
// the counts it still holds.
#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

// Worker numbers: semaphore index in the release set and fork order.
constexpr unsigned short heart_rate_worker = 0;
constexpr unsigned short therm_bat_worker = 1;
constexpr unsigned short resp_rate_worker = 2;
constexpr unsigned short picture_worker = 3;
constexpr unsigned short status_sender_worker = 4;
constexpr unsigned short command_receiver_worker = 5;
constexpr int worker_count = 6;

constexpr key_t release_set_key = 0x1234;
constexpr key_t command_set_key = 0x1235;
constexpr int semaphores_per_set = worker_count;
// Owner-only: a set that any local user could lower or raise would let them
// stall the unit or unpace it.
constexpr int set_creation_flags = IPC_CREAT | 0600;

extern int sem_id;   // release set
extern int sem_id2;  // command set

// Creates or attaches the release set and the command set, in that order, and
// stores their identifiers.  Results are not examined: a failure leaves -1.
void create_semaphore_sets();

// The release: raises all six semaphores of the release set by one in a
// single semop call, so no worker is released in a cycle in which another is
// not.  Never blocks.  A failure (no set, a count at its maximum) raises
// nothing and is silent.
void main_upsem();

// The wait of worker n: lowers semaphore n of the release set by one.  Blocks,
// with no time limit, until the count is positive.  When the platform refuses
// or breaks off the wait (no such set, the set removed, the worker stopped and
// continued) it writes one line "generak_downsem: <error text>" to standard
// error and returns anyway: callers carry on with their pass either way.
void general_downsem(unsigned short n);

// The six per-worker waits, general_downsem with the worker's own number.
void read_heart_rate_downsem();
void read_therm_bat_downsem();
void read_resp_rate_downsem();
void take_picture_downsem();
void send_status_downsem();
void receive_command_downsem();

// Raises semaphore 0 of the command set by one.  Meant for a command receiver
// that hands commands on; the unit defines no commands, so nothing calls it.
// Never blocks; the result is not used.
void receive_command_signal();
