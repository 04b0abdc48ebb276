// The committed test keys of keys/*.pem, compiled in.
#pragma once

namespace simkey::keys {

extern const char *const kMakerRsa1024Pem;
extern const char *const kMakerRsa2048Pem;
extern const char *const kMakerSm2Pem;
extern const char *const kCardRsa1024Pem;
extern const char *const kCardSm2Pem;

} // namespace simkey::keys
