// SPDX-License-Identifier: Apache-2.0
#pragma once

// The orvane-pki library in one include: the generation Config and its YAML
// decoding, the whole run (Generate) and the passphrase setup, the engines
// that do the cryptography, the key workflow, certificate templates and
// signing, certificate requests and the encrypted key export, the PEM loaders
// and savers, the logger and the error and secret types they use.
//
// Installed headers keep the tree of the sources under include/orvane; the
// package's include path has both include/ and include/orvane/, so this file
// is <orvane/pki.h> and the others are reached as "generator/csr.h" etc.
// Programs that log through the library should parse the command line
// (orvane::platform::CommandLine().ParseOrExit) before the first log line.

#include "auth/algo.h"
#include "auth/cert.h"
#include "generator/cert.h"
#include "generator/config.h"
#include "generator/converge.h"
#include "generator/csr.h"
#include "generator/engine.h"
#include "generator/generator.h"
#include "generator/key.h"
#include "generator/run_report.h"
#include "generator/template.h"
#include "log/log.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/ossl.h"
#include "platform/secret.h"
