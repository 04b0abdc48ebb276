// The simulated keys the tests of the installed libKoTokenCore plug in: both
// token models on both transports, with the product ids the library's
// configuration admits.
#pragma once

#include <gtest/gtest.h>

#include <string>

// In a namespace of their own, so that a suite takes them all with one
// using-directive.
namespace kotest {
namespace kinds {

enum Model { kFat = 1, kGm = 2 };

struct KeyKind {
    const char *name;
    const char *plug; // the simulated key's plug options
    Model model;
    const char *card = ""; // card settings made once it is plugged (cos set)
};

inline const KeyKind kFatHid{"FatHid", "pid=c025 ifaces=hid cos=vendor", kFat};
inline const KeyKind kFatCcid{"FatCcid", "pid=8025 ifaces=ccid cos=vendor", kFat};
inline const KeyKind kGmHid{"GmHid", "pid=c101 ifaces=hid cos=gm", kGm};
inline const KeyKind kGmCcid{"GmCcid", "pid=3125 ifaces=ccid cos=gm", kGm};
// A FAT key whose card reads and writes 4 KiB in one command (2 KiB by
// default).
inline const KeyKind kFatHidWide{"FatHidWide", "pid=c025 ifaces=hid cos=vendor", kFat,
                                 "max-write=4096 max-read=4096"};

// FAT keys whose card reads and writes 8 KiB in one command: more than one
// CCID message, or one vendor HID frame, carries.
inline const KeyKind kFatHid8K{"FatHid8K", "pid=c025 ifaces=hid cos=vendor", kFat,
                               "max-write=8192 max-read=8192"};
inline const KeyKind kFatCcid8K{"FatCcid8K", "pid=8025 ifaces=ccid cos=vendor", kFat,
                                "max-write=8192 max-read=8192"};

// A GM key whose card buffer (8 KiB) holds more than one CCID message.
inline const KeyKind kGmCcid8K{"GmCcid8K", "pid=3125 ifaces=ccid cos=gm", kGm, "random-max=8192"};

inline std::string KindName(const ::testing::TestParamInfo<KeyKind> &i) { return i.param.name; }

} // namespace kinds
} // namespace kotest
