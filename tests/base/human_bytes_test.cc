/*
 * Pins the text for byte counts: negatives and values below 1024 stay in bytes, larger ones get
 * one decimal in steps of 1024. One byte short of 1 MB rounds to "1024.0 KB" without moving up a
 * unit, and nothing follows PB.
 */
#include "base/human_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qm {
namespace {

TEST(HumanBytes, Table) {
  struct Case {
    std::int64_t bytes;
    std::string want;
  };
  constexpr std::int64_t KiB = 1024;
  for (const Case& c : std::initializer_list<Case>{
           {0, "0 B"},
           {512, "512 B"},
           {1023, "1023 B"},
           {-5, "-5 B"},
           {-2048, "-2048 B"},
           {1024, "1.0 KB"},
           {1536, "1.5 KB"},
           {1048575, "1024.0 KB"},
           {1048576, "1.0 MB"},
           {KiB * KiB * KiB, "1.0 GB"},
           {5 * KiB * KiB * KiB * KiB / 2, "2.5 TB"},
           {KiB * KiB * KiB * KiB * KiB, "1.0 PB"},
           {2048 * KiB * KiB * KiB * KiB * KiB, "2048.0 PB"},
       }) {
    EXPECT_EQ(humanBytes(c.bytes), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace qm
