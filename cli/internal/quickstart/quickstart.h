// The sample projects of the documentation site: its catalogue, and the unpacking of one
// sample's zip archive into a folder.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/internal/printer/records.h"
#include "cli/internal/util/deployment.h"
#include "lib/base/error.h"

namespace tovra::quickstart {

using printer::ListQuickstartResp;
using printer::Quickstart;

// The address of the catalogue on the documentation site.
std::string CatalogueURL(const util::Getenv& getenv);

// The documentation site is trusted through the roots of the file `caFile`
// (SSL_CERT_FILE), or the system's when it is empty; a reply other than 200 is
// an error.

// The catalogue at `address`.
base::Result<ListQuickstartResp> ListQuickstart(const std::string& address,
                                                const std::string& caFile);
// The sample `id` of the catalogue at `address`, its URL made absolute.
base::Result<Quickstart> Get(const std::string& id, const std::string& address,
                             const std::string& caFile);

// Fetches the zip archive at `address` and unpacks it into `directory`, naming each file
// on `out`. The whole archive is checked first, so a refused archive writes nothing:
// more than 10,000 entries, two entries of one name once the names are cleaned ("a//x" is
// "a/x"), a file where another entry needs a folder, and entries that are absolute, leave
// `directory`, are symbolic links or cannot be read; so is what an existing `directory`
// holds in the way of an entry. The sample is unpacked into a folder of its own and then
// moved into place: an unpacking that fails leaves nothing of it.
base::Result<void> UnzipFromURL(const std::string& address, const std::string& directory,
                                const std::string& caFile, std::ostream& out);

}  // namespace tovra::quickstart
