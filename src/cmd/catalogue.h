#ifndef VANTOREL_CMD_CATALOGUE_H_
#define VANTOREL_CMD_CATALOGUE_H_

// Every fixed text and limit of cmd: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::cmd {

// entry
// The error for a command line without a command.
inline constexpr char kUsage[] =
    "usage: vantorel init|serve|request|mcp|restore|pair|relay [flags]; see "
    "README";
inline constexpr char kUnexpectedArguments[] = "unexpected arguments";
inline constexpr char kUnknownCommand[] = "unknown command";
// Begins the error of a command that ended in an exception.
inline constexpr char kInternalErrorPrefix[] = "internal error: ";
inline constexpr char kUnknownException[] = "internal error: unknown exception";
// flags
// The error returned when -h, -help, --h or --help is given.
inline constexpr char kHelpRequested[] = "flag: help requested";
// init
inline constexpr char kDirRequired[] = "--dir is required";
// "<state-dir>" is literal text, not the directory given.
inline constexpr char kInitialized[] =
    "Initialized private authority. Admin credential: <state-dir>/admin.token";
// restore
inline constexpr char kBackupRequired[] = "--backup is required";
// grant
// The folder of the token file is missing, not a folder or not writable; the
// file system's error follows. Checked before the hub is asked, so that no
// grant is issued whose token could not be written.
inline constexpr char kTokenFolderUnusable[] =
    "the token file's folder must exist and be writable; nothing was "
    "granted: ";
// request
// The hub's request body limit; one byte more is read to detect excess.
inline constexpr size_t kMaxInputBytes = 131072;
inline constexpr char kInputTooLarge[] = "input too large";
inline constexpr char kInputNotJson[] = "input must be JSON";
// serve
inline constexpr std::string_view kLoopback = "127.0.0.1";
inline constexpr std::size_t kAdminTokenLength = 48;

inline constexpr char kListenNotLoopback[] = "listen must use 127.0.0.1";
inline constexpr char kInvalidAdminCredential[] = "invalid admin credential";

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_CATALOGUE_H_
