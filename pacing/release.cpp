/*
 * Creates the unit's two System V semaphore sets and works on them by identifier. main_upsem adds
 * one to each release count, and the per-worker waits take one back through general_downsem, so
 * create_semaphore_sets must have stored the identifiers first.
 */
#include "pacing/release.h"

#include <sys/sem.h>

#include <cstdio>

int sem_id = -1;
int sem_id2 = -1;

void create_semaphore_sets() {
  sem_id = semget(release_set_key, semaphores_per_set, set_creation_flags);
  sem_id2 = semget(command_set_key, semaphores_per_set, set_creation_flags);
}

void main_upsem() {
  sembuf ops[semaphores_per_set];
  for (unsigned short i = 0; i < semaphores_per_set; ++i) {
    ops[i].sem_num = i;
    ops[i].sem_op = 1;
    ops[i].sem_flg = 0;
  }
  semop(sem_id, ops, semaphores_per_set);
}

void general_downsem(unsigned short n) {
  sembuf op{};
  op.sem_num = n;
  op.sem_op = -1;
  // Without IPC_NOWAIT a zero count blocks, and without SEM_UNDO a release taken by a worker that
  // exits is not handed back.
  op.sem_flg = 0;
  if (semop(sem_id, &op, 1) != 0) {
    perror("generak_downsem");
  }
}

void read_heart_rate_downsem() { general_downsem(heart_rate_worker); }
void read_therm_bat_downsem() { general_downsem(therm_bat_worker); }
void read_resp_rate_downsem() { general_downsem(resp_rate_worker); }
void take_picture_downsem() { general_downsem(picture_worker); }
void send_status_downsem() { general_downsem(status_sender_worker); }
void receive_command_downsem() { general_downsem(command_receiver_worker); }

void receive_command_signal() {
  sembuf op{};
  op.sem_num = 0;
  op.sem_op = 1;
  op.sem_flg = 0;
  semop(sem_id2, &op, 1);
}
