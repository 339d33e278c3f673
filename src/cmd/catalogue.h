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

// import FOLDER
inline constexpr char kImportOneFolder[] =
    "import takes one transcript file or folder (or a JSON plan on --input "
    "and no plain argument)";
inline constexpr char kImportScopeRequired[] =
    "import FOLDER needs --project and --environment";
// The approval note that the operator's commands send when none is given:
// this prefix, the command and the folder it was given.
inline constexpr char kApprovalPrefix[] = "operator: vantorel ";
// plans: a plan is a small JSON object; the bound keeps a mistaken input (a
// transcript given as the plan) from being read whole. The texts follow the
// command's name.
inline constexpr size_t kMaxPlanBytes = 131072;
inline constexpr char kPlanTooLarge[] = " plan too large";
inline constexpr char kPlanError[] = " plan: ";

// Ends the error of an import or add that had files refused, after "N of M
// files".
inline constexpr char kFilesRefused[] = " files refused";

// export-backup
inline constexpr char kExportOneDestination[] =
    "export-backup takes one destination directory, outside the state "
    "directory";
inline constexpr char kExportReminder[] =
    "A restore also needs the state directory's policy.sqlite and admin.token: "
    "keep copies of them off this machine too (README: Backup and restore).";

// add
inline constexpr char kAddOneFolder[] =
    "add takes one folder of an agent's transcripts (or one transcript file)";
inline constexpr char kAddNoDirectory[] =
    "no user or assistant record names its working directory (cwd) in ";
inline constexpr char kAddDirectoriesDisagree[] =
    "the transcripts were written in more than one working directory; add "
    "takes the transcripts of one project root (import the others with "
    "vantorel import under a project of their own):";
// File names listed per working directory in that error.
inline constexpr size_t kAddFilesShown = 3;
inline constexpr char kAddProjectRequired[] =
    "add needs --project: the root directory has no name";
// Part of the hub's error for a project and environment registered before.
inline constexpr char kAddAlreadyRegistered[] = "UNIQUE constraint failed";
inline constexpr char kAddEnvironment[] = "default";
inline constexpr char kAddConsumer[] = "agent";
// Below the home directory: where the agents' token files go by default.
inline constexpr char kAddTokenDirectory[] = "/.config/vantorel";
inline constexpr char kAddNoHome[] =
    "no home directory (HOME) for the token file; name one with --token-out";
inline constexpr char kAddTokenKept[] =
    "; it is kept as it is: remove it or name a new file with --token-out";
// The name under which the agent knows the MCP server.
inline constexpr char kAddServerName[] = "vantorel";

// claim, confirm, claims
inline constexpr char kClaimOneMessage[] =
    "claim takes one message id (from recall, evidence_read or message_read)";
inline constexpr char kClaimQuoteAndText[] =
    "claim needs --quote (the exact text to cite from the message) and --text "
    "(the claim)";
inline constexpr char kClaimQuoteNotFound[] =
    "the quote does not occur in the body of message ";
inline constexpr char kClaimMessageChanged[] =
    "invalid hub response: the message's windows do not fit together";
// Ends the error of a claim or confirmation that met a second revision
// conflict.
inline constexpr char kRevisionChangedTwice[] =
    " (it changed again after a re-read; run the command again)";
// The conditions of a claim made from a quote when none are given.
inline constexpr char kClaimConditions[] =
    "as stated in the cited message; check it before applying";
inline constexpr char kConfirmOneClaim[] = "confirm takes one claim id";
inline constexpr char kConfirmNote[] =
    "confirm needs --note: how you verified the claim";
inline constexpr char kClaimsScope[] =
    "claims needs both --project and --environment, or neither (every one)";

// grant FILE
inline constexpr char kGrantOneFile[] =
    "grant takes one new token file (or a JSON plan on --input and no plain "
    "argument)";
inline constexpr char kGrantScopeRequired[] =
    "grant FILE needs --project, --environment and --consumer";

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_CATALOGUE_H_
