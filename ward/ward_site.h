// The ward's page as the station's page server serves it (page_server.h:
// the same guard, bounds and one thread for every screen):
//
//   /            the page: a tile for each bed in its place, the alarms on,
//                sound and audio pause; ?kiosk for a wall, ?dark
//   /ward.js (and the modules it imports), /ward.css   its assets, built in
//   /events      the board as Server-Sent Events (ward_board.h): each bed and
//                the view as they are now, then each as it changes; a screen
//                that comes back with Last-Event-ID gets what changed since
//   /ward.json   the board now, one JSON object
//   /bed.json?bed=B   the bed's records the ward's stream keeps, read from
//                the bus on a thread of its own while the connection waits
#pragma once

#include "monitor/page_server.h"

extern const page_site ward_site;
