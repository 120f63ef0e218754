// The record in which the build keeps the digest of the program's own file
// (scripts/fix_own_digest.py writes it after linking; open_own_image compares it). In its own
// translation unit, so that the code reading it cannot see the zeros it starts with and fold
// them in: what it reads is what the file holds.
#include "platform/win/own_digest_win.h"

namespace varo::win {

extern const unsigned char kOwnDigestRecord[kOwnDigestRecordSize] = {
    'V', 'a', 'r', 'o', 'O', 'w', 'n', 'I', 'm', 'a', 'g', 'e', 'S', 'H', 'A', '2',
};

}  // namespace varo::win
