// The release manifest: the document at the update endpoint that names the newest release.
//
// It is one JSON object (UTF-8), served as application/json:
//
//   {
//     "version": "0.4.0",                       required: the release's semantic version ("v0.4.0"
//                                               is read too); it identifies the release as text
//     "notes": "What is new in this release",   optional: text or null, shown by the page
//     "pub_date": "2025-05-01T12:00:00Z",       optional, any value: not used
//     "url": "https://.../vigilwright-0.4.0",   required: the new build of the executable, https
//     "signature": "untrusted comment: ...\n    required: the whole text of the minisign signature
//                   ...\ntrusted comment: ...\n  file (.minisig) of the bytes at "url", made with the
//                   ...\n"                       maker's key (see minisign.h)
//   }
//
// Other keys are skipped, so later manifests may carry more. A key given twice, a value of the wrong
// type or a missing required key makes the whole manifest invalid. The endpoint answers 204 (no
// content) when it has no release to offer.
#pragma once

#include <string_view>

#include "common/result.h"
#include "updater/updater.h"

namespace updater {

// Reads a manifest into a Release; the error names what is wrong ("The update manifest is not
// valid: missing field `url`").
Result<Release> parse_manifest(std::string_view text);

// Whether `candidate` is newer than `running` by semantic-version precedence. A candidate that is
// not a semantic version is an error; so is a running version that is not one.
Result<bool> is_newer(std::string_view candidate, std::string_view running);

}  // namespace updater
