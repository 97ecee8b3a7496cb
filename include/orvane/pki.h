// SPDX-License-Identifier: Apache-2.0
#pragma once

// The orvane-pki library in one include: the generation Config and its YAML
// decoding (DecodeConfig), the whole run (Generate) and its check (CheckRun),
// the two engines that do the cryptography (NewLibcryptoEngine,
// NewOpensslEngine), certificate signing requests (GenerateCSR) and the
// encrypted key export (GenerateEncryptedPEMKey), with the Error, Result and
// Secret types they use. This is the only header a program includes; the
// headers it reaches are installed beside it because it needs them.
//
// The library logs warnings and info lines to standard error; a failure is
// returned, never logged, and the lines that explain it travel in the error
// (Error::Lines) for the caller to show. Give the logger its settings once,
// before the first library call:
//   orvane::log::Configure({.verbosity = 1});
// The tool reads the same settings from its command line; a library program
// has no command line of ours to parse.

#include "config/config.h"
#include "engine/engine.h"
#include "log/options.h"
#include "platform/error.h"
#include "platform/secret.h"
#include "run/converge.h"
#include "run/export.h"
#include "run/generator.h"
