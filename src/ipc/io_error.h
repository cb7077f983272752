// The error of an operation on the control channel.
//
// Its text is what a person sees (the operating system's text, or the description of a refused
// line). The kind lets the command line tell "the application is not running" (no socket, or
// nobody listening on it) from a failure of an application that is running.
#pragma once

#include <string>

#include "common/result.h"

namespace ipc {

struct IoError {
  enum class Kind {
    NoListener,  // no socket file, or a connect to it was refused: the application is not running
    TimedOut,    // a read time-out expired: the other side is there but said nothing
    Unusable,    // a file of ours is not what it must be (a planted FIFO or device): trying again changes nothing
    Other,       // any other failure
  };
  Kind kind = Kind::Other;
  std::string message;
};

template <typename T>
using IoResult = Result<T, IoError>;

inline Failure<IoError> io_fail(std::string message) {
  return Failure<IoError>{IoError{IoError::Kind::Other, std::move(message)}};
}
inline Failure<IoError> no_listener(std::string message) {
  return Failure<IoError>{IoError{IoError::Kind::NoListener, std::move(message)}};
}

}  // namespace ipc
