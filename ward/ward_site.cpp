/*
 * Joins the ward's board and bus to the page server through one constant table: the board's JSON
 * is answered at once, a bed's history through a callback handed to the server.
 */
#include "ward/ward_site.h"

#include "ward/ward_board.h"
#include "ward/ward_bus.h"

// Made by cmake/embed_assets.cmake from ward/page.
const page_asset *ward_asset_at(const char *path);

namespace {

MHD_Result answer_events(MHD_Connection *c, const char *method, page_request * /*request*/) {
  return page_stream_answer(c, method);
}

MHD_Result answer_ward(MHD_Connection *c, const char * /*method*/, page_request * /*request*/) {
  return page_copied(c, board_json(), "application/json");
}

MHD_Result answer_bed(MHD_Connection *c, const char * /*method*/, page_request *request) {
  const char *bed = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "bed");
  // Null is tested first, so neither the name check nor the string below receives it.
  if (bed == nullptr || !board_bed_name_ok(bed)) {
    return page_text(c, MHD_HTTP_BAD_REQUEST, "?bed= needs a bed's name\n");
  }
  // The callback holds its own copy, so it doesn't depend on the connection's argument text.
  const std::string name = bed;
  return page_made_answer(
      c, request, [name](std::string *made) { return ward_bus_history(name, made); },
      "application/json");
}

const page_route routes[] = {
    {"/events", answer_events},
    {"/ward.json", answer_ward},
    {"/bed.json", answer_bed},
};

}  // namespace

// The count follows the table; the board's functions are matched by position, so keep their order.
const page_site ward_site = {
    routes,
    sizeof routes / sizeof routes[0],
    ward_asset_at,
    {board_next, board_wait, board_newest, board_resume, board_end},
};
