// The sample projects of the documentation site: its catalogue, and the unpacking of one
// sample's zip archive into a folder.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/internal/printer/records.h"
#include "cli/internal/util/deployment.h"
#include "lib/base/error.h"

namespace tovra::client {
struct HTTP;
}

namespace tovra::quickstart {

using printer::ListQuickstartResp;
using printer::Quickstart;

// The address of the catalogue on the documentation site.
std::string CatalogueURL(const util::Getenv& getenv);

// The catalogue at `address`.
base::Result<ListQuickstartResp> ListQuickstart(client::HTTP& http, const std::string& address);
// The sample `id` of the catalogue at `address`, its URL made absolute.
base::Result<Quickstart> Get(client::HTTP& http, const std::string& id, const std::string& address);

// Fetches the zip archive at `address` and unpacks it into `directory`, naming each file
// on `out`. The whole archive is checked first, so a refused archive writes nothing:
// entries that are absolute, leave `directory`, are symbolic links or cannot be read.
base::Result<void> UnzipFromURL(client::HTTP& http, const std::string& address,
                                const std::string& directory, std::ostream& out);

}  // namespace tovra::quickstart
