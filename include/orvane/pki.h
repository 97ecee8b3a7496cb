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
// is <orvane/pki.h> and the others are reached as "run/export.h" etc.
// Programs that log through the library should parse the command line
// (orvane::platform::CommandLine().ParseOrExit) before the first log line.

#include "auth/algo.h"
#include "auth/cert.h"
#include "config/config.h"
#include "engine/engine.h"
#include "log/log.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/ossl.h"
#include "platform/secret.h"
#include "run/cert_template.h"
#include "run/certificate.h"
#include "run/converge.h"
#include "run/export.h"
#include "run/generator.h"
#include "run/key.h"
#include "run/passphrase.h"
#include "run/report.h"
#include "x509/template.h"
