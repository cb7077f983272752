// Every request is made by a helper process: this program's own executable, started again with
// one argument, which makes the one request it reads on its standard input and writes what came
// back on its standard output, then ends. libcurl and the TLS libraries it brings, more than 6 MB
// of memory that no other program on a desktop may share, are then mapped only for as long as a
// request takes, never for the life of the tray application, which makes a request or two a day.
//
// Where the executable cannot be started again (no /proc), the request is made in this process.
#pragma once

#include "common/result.h"
#include "http/http.h"

namespace http {

// Whether this process was started as the helper. Every program that sends requests asks this
// first thing in main() and, when it was, runs run_helper() and nothing else.
bool is_helper_call(int argc, char** argv);

// The helper's work: one request from standard input, its answer to standard output. Returns the
// process's exit status.
int run_helper();

namespace detail {

// Client::send's road, for a request already checked.
Result<Response> send_by_helper(const ClientOptions& options, const Request& request, const Progress& on_progress);

}  // namespace detail
}  // namespace http
