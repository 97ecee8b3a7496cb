// SPDX-License-Identifier: Apache-2.0
#include "auth/pemutil/decode.h"

#include <openssl/x509.h>

#include <cstring>
#include <utility>

#include "platform/base64.h"
#include "platform/fs.h"

namespace orvane::auth::pemutil {

using platform::Fail;
using platform::Wrap;

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t npos = std::string_view::npos;

bool isLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Finds the first block in one pass. Each rule is answered from facts
// computed once and remembered, so the resume-after-a-broken-candidate rule
// never rescans the same text: header regions, END lines and bodies are
// looked at once however many candidates share them.
class BlockFinder {
 public:
  explicit BlockFinder(std::string_view in) : in_(in) {}

  BlockDecodeResult Find() {
    size_t from = 0;
    while (true) {
      size_t begin = findBegin(from);
      if (begin == npos) {
        return {};
      }
      size_t type_start = begin + kBegin.size();
      size_t type_eol = lineEnd(type_start);
      size_t body_line = nextLine(type_eol);
      from = body_line;  // a failed candidate resumes after its BEGIN line

      std::string_view type_line =
          in_.substr(type_start, trimRight(type_start, type_eol) - type_start);
      if (!type_line.ends_with(kDashes)) {
        continue;
      }
      std::string_view label = type_line.substr(0, type_line.size() - kDashes.size());
      if (body_line >= in_.size()) {
        return {};  // nothing after the BEGIN line, for this or any later candidate
      }
      size_t body = headerEnd(body_line);
      if (body == npos) {
        return {};  // every line to the end has a colon; no later candidate can do better
      }
      size_t end = endLineAtOrAfter(body);
      if (end == npos) {
        return {};  // no END line after here, so none after any later candidate either
      }
      size_t trailer = end + kEnd.size();
      if (trimmedEndOfEndLine(end) != trailer + label.size() + kDashes.size() ||
          in_.compare(trailer, label.size(), label) != 0 ||
          in_.compare(trailer + label.size(), kDashes.size(), kDashes) != 0) {
        continue;
      }
      if (bad_body_from_ == body) {
        continue;
      }
      // Spaces and tabs are passed over like line breaks in a body.
      Result<Secret> bytes =
          platform::DecodeBase64(in_.substr(body, end - body), platform::kBase64SkipWhitespace);
      if (!bytes) {
        bad_body_from_ = body;
        continue;
      }
      Block block;
      block.type = std::string(label);
      for (size_t line = body_line; line < body; line = nextLine(lineEnd(line))) {
        std::string_view text = in_.substr(line, trimRight(line, lineEnd(line)) - line);
        size_t colon = text.find(':');
        block.headers[std::string(trimSpace(text.substr(0, colon)))] =
            std::string(trimSpace(text.substr(colon + 1)));
      }
      block.bytes = std::move(*bytes);
      return {std::move(block), nextLine(lineEnd(end))};
    }
  }

 private:
  size_t lineEnd(size_t pos) const {
    const void* nl = std::memchr(in_.data() + pos, '\n', in_.size() - pos);
    return nl == nullptr ? in_.size() : static_cast<const char*>(nl) - in_.data();
  }
  size_t nextLine(size_t eol) const { return eol < in_.size() ? eol + 1 : in_.size(); }
  size_t trimRight(size_t begin, size_t end) const {
    while (end > begin && isLineBlank(in_[end - 1])) {
      --end;
    }
    return end;
  }

  // First occurrence of `needle` at or after `from`, or npos.
  size_t search(size_t from, std::string_view needle) const {
    if (from >= in_.size()) {
      return npos;
    }
    const void* hit = memmem(in_.data() + from, in_.size() - from, needle.data(), needle.size());
    return hit == nullptr ? npos : static_cast<const char*>(hit) - in_.data();
  }

  // The first line start at or after `from` (itself a line start) whose line
  // begins with `marker`.
  size_t lineWithPrefix(size_t from, std::string_view marker, std::string_view nl_marker) const {
    if (in_.substr(from).starts_with(marker)) {
      return from;
    }
    size_t hit = search(from, nl_marker);
    return hit == npos ? npos : hit + 1;
  }

  size_t findBegin(size_t from) const { return lineWithPrefix(from, kBegin, "\n-----BEGIN "); }

  // The first line at or after `line` without a colon: where headers end and
  // the body begins. Lines already known to carry colons are not read again.
  size_t headerEnd(size_t line) {
    if (hdr_from_ != npos && line >= hdr_from_ && (hdr_end_ == npos || line <= hdr_end_)) {
      return hdr_end_;
    }
    hdr_from_ = line;
    hdr_end_ = npos;
    while (line < in_.size()) {
      size_t eol = lineEnd(line);
      if (std::memchr(in_.data() + line, ':', eol - line) == nullptr) {
        hdr_end_ = line;
        break;
      }
      line = nextLine(eol);
    }
    return hdr_end_;
  }

  // The first line at or after `line` that begins with "-----END ".
  size_t endLineAtOrAfter(size_t line) {
    if (end_from_ != npos && line >= end_from_ && (end_pos_ == npos || line <= end_pos_)) {
      return end_pos_;
    }
    end_from_ = line;
    end_pos_ = lineWithPrefix(line, kEnd, "\n-----END ");
    return end_pos_;
  }

  // Where the END line at `end` stops once trailing blanks are dropped.
  size_t trimmedEndOfEndLine(size_t end) {
    if (end != trimmed_for_) {
      trimmed_for_ = end;
      trimmed_end_ = trimRight(end, lineEnd(end));
    }
    return trimmed_end_;
  }

  std::string_view in_;
  size_t hdr_from_ = npos, hdr_end_ = npos;
  size_t end_from_ = npos, end_pos_ = npos;
  size_t trimmed_for_ = npos, trimmed_end_ = 0;
  size_t bad_body_from_ = npos;
};

}  // namespace

BlockDecodeResult DecodePEMBlock(std::string_view input) { return BlockFinder(input).Find(); }

namespace {

DecodedPEM decodeText(Secret text) {
  DecodedPEM out;
  BlockDecodeResult r = DecodePEMBlock(text.view());
  out.block = std::move(r.block);
  out.rest = Secret(text.view().substr(r.rest_offset));
  out.bytes = std::move(text);
  return out;
}

}  // namespace

Result<DecodedPEM> NewDecodedPEM(PemInput input) {
  if (auto* path = std::get_if<FilePath>(&input)) {
    Result<Secret> contents = platform::ReadSecretFileBounded(
        path->path, {.max_bytes = kMaxPemFileBytes, .regular_only = true});
    if (!contents) {
      return Fail(Wrap(ErrReadFile, contents.error()));
    }
    return decodeText(std::move(*contents));
  }
  if (auto* bytes = std::get_if<PemBytes>(&input)) {
    return decodeText(Secret(bytes->bytes));
  }
  if (auto* block = std::get_if<Block>(&input)) {
    DecodedPEM out;
    out.bytes = EncodeBlock(*block);
    out.block = std::move(*block);
    return out;
  }
  return Fail(Wrap(ErrInputNotDecodable, Error::New("no input")));
}

Result<void> isValidPEMBlock(const std::optional<Block>& block, bool (*pred)(std::string_view)) {
  if (!block) {
    return Fail(ErrNilBlock);
  }
  if (!pred(block->type)) {
    return Fail(Wrap(ErrTypeMismatch, LabelError(block->type)));
  }
  if (isPrivateKeyPEMType(block->type)) {
    return {};
  }
  if (!block->headers.empty()) {
    return Fail(ErrHeadersNotEmpty);
  }
  return {};
}

Result<platform::X509Ptr> parseCert(const Block& block) {
  const unsigned char* p = block.bytes.data();
  const long len = static_cast<long>(block.bytes.size());
  platform::X509Ptr cert(d2i_X509(nullptr, &p, len));
  Error cause;
  if (!cert) {
    cause = platform::OsslError("x509: malformed certificate");
  } else if (p != block.bytes.data() + len) {
    cause = Error::New("x509: trailing data after certificate");
    cert.reset();
  } else {
    return cert;
  }
  return Fail(Wrap(ErrParseBlock, Wrap(LabelError(block.type), cause)));
}

Result<platform::X509Ptr> DecodedPEM::AsCert() const {
  if (auto ok = isValidPEMBlock(block, isCertPemType); !ok) {
    return Fail(ok.error());
  }
  return parseCert(*block);
}

Result<platform::PKey> DecodedPEM::AsSigner(const Secret& passphrase) {
  if (auto ok = isValidPEMBlock(block, isPrivateKeyPEMType); !ok) {
    return Fail(ok.error());
  }
  if (!IsPkcs8KeyType(block->type) && !passphrase.empty()) {
    Result<Secret> plain = decryptPEMBlock(*block, passphrase);
    if (!plain) {
      block->bytes = Secret();
      return Fail(Wrap(ErrDecryptBlock, plain.error()));
    }
    block->bytes = std::move(*plain);
  }
  return parseKeyFromBytes(block->bytes.bytes(), passphrase, block->type);
}

Result<bool> IsKeyFileEncrypted(const std::string& path) {
  return IsKeyEncrypted(FilePath{path}, path);
}

Result<bool> IsKeyEncrypted(PemInput input, std::string_view name) {
  Result<DecodedPEM> decoded = NewDecodedPEM(std::move(input));
  if (!decoded) {
    return Fail(decoded.error());
  }
  if (!decoded->block) {
    return Fail(Wrap(ErrNilBlock, Error::New("no PEM block in " + std::string(name))));
  }
  const Block& block = *decoded->block;
  if (isKeyParseable(block.bytes.bytes())) {
    return false;
  }
  if (block.headers.contains("DEK-Info")) {
    return true;
  }
  if (auto it = block.headers.find("Proc-Type");
      it != block.headers.end() && it->second == "4,ENCRYPTED") {
    return true;
  }
  return block.type == "ENCRYPTED PRIVATE KEY";
}

}  // namespace orvane::auth::pemutil
