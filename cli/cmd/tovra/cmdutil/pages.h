// Listings that commands print whole although the platform serves them in
// pages.
#pragma once

#include <iterator>
#include <string>
#include <vector>

#include "cli/internal/client/client.h"
#include "cli/internal/client/paging.h"
#include "lib/base/error.h"

namespace tovra::cmd {

// Every page of a listing, in page order: `fetch` gets the empty token first,
// then each token the page before handed out. A server that hands out a token
// twice would otherwise keep the command asking forever.
template <class T, class Fetch>
base::Result<std::vector<T>> allPages(Fetch fetch) {
  std::vector<T> all;
  client::PageWalk walk;
  std::string token;
  do {
    client::Page<T> page = TRY(fetch(token));
    std::move(page.items.begin(), page.items.end(), std::back_inserter(all));
    token = std::move(page.nextPageToken);
  } while (walk.next(token));
  return all;
}

}  // namespace tovra::cmd
