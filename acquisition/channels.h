// Reading channels: how a record travels from its measurement worker to the
// status sender.
//
// Owns the four channels, each a pipe held as {read end, write end}, and the
// size of the record each one carries:
//
//   channel          record   contents                          written by
//   heart_rate_pipe  1 byte   heart rate                        worker 0
//   therm_bat_pipe   2 bytes  temperature, then battery         worker 1
//   resp_rate_pipe   1 byte   respiration rate                  worker 2
//   picture_pipe     1024     the picture, byte for byte        worker 3
//
// All four are read by the status sender (worker 4) alone, one record per read.
// Every record is written with one write of exactly its size, and all of them
// are within the platform's atomic pipe write, so a record enters its channel
// whole or not at all and a read of the record's size returns one record.
//
// The ends start as -1, so a channel that was never made fails its reads and
// writes instead of reaching standard input.  The controller makes all four
// before it forks; every process inherits every end and none closes an end it
// does not use, so a channel never reports end-of-file to its reader and a
// write into one never fails for want of a reader.
#pragma once

#include <cstddef>

constexpr std::size_t heart_rate_record_size = 1;
constexpr std::size_t therm_bat_record_size = 2;
constexpr std::size_t resp_rate_record_size = 1;
constexpr std::size_t picture_size = 1024;

extern int heart_rate_pipe[2];
extern int therm_bat_pipe[2];
extern int resp_rate_pipe[2];
extern int picture_pipe[2];

// Creates the four channels in the order heart rate, temperature/battery,
// respiration, picture.  Results are not examined: a channel that cannot be
// made keeps its -1 ends.  Does not block.
void create_reading_channels();
