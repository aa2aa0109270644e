#include "acquisition/channels.h"

#include <unistd.h>

#include <initializer_list>

int heart_rate_pipe[2] = {-1, -1};
int therm_bat_pipe[2] = {-1, -1};
int resp_rate_pipe[2] = {-1, -1};
int picture_pipe[2] = {-1, -1};

void create_reading_channels() {
  for (int *channel : {heart_rate_pipe, therm_bat_pipe, resp_rate_pipe, picture_pipe}) {
    const int made = pipe(channel);
    static_cast<void>(made);
  }
}
