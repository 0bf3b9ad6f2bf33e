// Everything of the hash module in one include: digests, checksums, RC4, FNV, Jenkins hashes
// and the lookup tables.
#pragma once

#include "core/hash/checksum.h"
#include "core/hash/fnv.h"
#include "core/hash/jenkins.h"
#include "core/hash/md5.h"
#include "core/hash/rc4.h"
#include "core/hash/sha1.h"
#include "core/hash/tables.h"
