// The files the watch's page is made of, built into the program: the page,
// its script and style, and the plotting library (dygraphs, from Debian's
// libjs-dygraphs; its licence ships with the package).
#pragma once

#include <cstddef>

struct page_asset {
  const char *path;  // as requested: "/", "/page.js", ...
  const char *type;  // its Content-Type
  const unsigned char *bytes;
  std::size_t size;
};

// The asset served at `path`, or null: there is no other file to serve.
const page_asset *page_asset_at(const char *path);
