#include <gtest/gtest.h>

#include "archive/path_rules.h"

TEST(SafeZipPath, FirstFailingStepDecidesTheMessage) {
  const struct {
    const char* name;
    const char* want; // "" = accepted
  } cases[] = {
      {"", "空路径"},
      {"data\\a.db", "包含反斜杠: data\\a.db"},
      {"C:\\data\\a.db", "包含反斜杠: C:\\data\\a.db"},
      {"data/a..b.db", "包含 ..: data/a..b.db"},
      {"data/../x", "包含 ..: data/../x"},
      {"/data/a.db", "绝对路径: /data/a.db"},
      {"C:data/a.db", "包含盘符: C:data/a.db"},
      {":", "不在 data/ 前缀下: :"},
      {"data//a.db", "非规范路径: data//a.db"},
      {"./data/a.db", "非规范路径: ./data/a.db"},
      {"data/./a.db", "非规范路径: data/./a.db"},
      {"data/sub/.", "非规范路径: data/sub/."},
      {"data/sub/", "非规范路径: data/sub/"},
      {"data/", "非规范路径: data/"},
      {"data", "不在 data/ 前缀下: data"},
      {"Data/a.db", "不在 data/ 前缀下: Data/a.db"},
      {".", "不在 data/ 前缀下: ."},
      {"datax/a", "不在 data/ 前缀下: datax/a"},
      {"data/con", "Windows 保留设备名: data/con"},
      {"data/sub/Con", "Windows 保留设备名: data/sub/Con"},
      {"data/nul.txt", "Windows 保留设备名: data/nul.txt"},
      {"data/com1.tar.gz", "Windows 保留设备名: data/com1.tar.gz"},
      {"data/Lpt9.log", "Windows 保留设备名: data/Lpt9.log"},
      {"data/con.", "Windows 保留设备名: data/con."},
      {"data/AUX", "Windows 保留设备名: data/AUX"},
      {"data/.con", ""},
      {"data/COM0", ""},
      {"data/LPT10", ""},
      {"data/con ", ""},
      {"data/con_x", ""},
      {"data/con/a.db", ""},
      {"data/a:b", ""},
      {"data/sub/a.txt", ""},
      {"data/中文/数据.db", ""},
      {"data/.hidden/x", ""},
  };
  for (const auto& c : cases) {
    auto r = safeZipPath(c.name);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }
}

TEST(SafeZipPath, ReservedNamesAreExactlyTheTwentyTwo) {
  EXPECT_EQ(reservedDeviceNames.size(), 22u);
  for (const char* n : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"})
    EXPECT_TRUE(reservedDeviceNames.contains(n)) << n;
  for (const char* n : {"COM0", "LPT0", "CONIN$", "con"}) EXPECT_FALSE(reservedDeviceNames.contains(n)) << n;
}
