#ifndef VANTOREL_CMD_VERSION_H_
#define VANTOREL_CMD_VERSION_H_

// The program's version, named once: `vantorel version` prints it, and the
// package build (cmake/package.cmake) reads it from the line below.

namespace vantorel::cmd {

inline constexpr char kVersion[] = "0.1.0";

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_VERSION_H_
