// zqv_sign: gives a ZQV archive a strong signature, the block the setup program checks after
// the archive's end.
//
//   zqv_sign --key <key file> [--text <extra text>] <archive>
//
// The key file is text, one "name=value" a line, each value the little-endian bytes of the
// number in hexadecimal: "modulus", "private_exponent" and "public_exponent". It holds the
// private key: the tool reads it and never prints any part of it. The signature covers the
// archive's bytes from its start to its end, then the extra text; it goes right after the end,
// replacing an earlier signature there. Bytes after the end that are not a signature block of
// the key's size are left alone and the archive is refused, so nothing stored is lost. The
// signature is checked with the public exponent before it is written, and the signed archive is
// checked again after.
//
// Exit codes: 0 signed; 1 the archive or key could not be read, the signature did not check, or
// the file could not be written; 2 usage.
//
// Threads: one run at a time per process (the archive engine's state is process-wide).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ZqvSign {

int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace ZqvSign
