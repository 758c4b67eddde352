#include "platform/version.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/utsname.h>

#include <string>

#include "platform/errors.h"

TEST(Version, NumbersAndTextsOfTheBuild) {
    EXPECT_EQ(yb_get_version_num(), 22153050u);
    EXPECT_EQ(yb_get_version_num(), 22153050u);  // cached
    EXPECT_EQ(get_product_id(), 339967u);
    EXPECT_EQ(get_product_flag(), 8192u);
    EXPECT_EQ(set_partner_id(5), SUCCESS);

    char text[32] = {};
    EXPECT_EQ(yb_get_version_new(text, sizeof(text) - 1), SUCCESS);
    EXPECT_STREQ(text, "2.215.3.50");
    char partner[32] = {};
    get_partner_id(partner, sizeof(partner) - 1);
    EXPECT_STREQ(partner, "20000215");  // the constant, whatever was set

    int width = 0, height = 0;
    EXPECT_EQ(yb_get_screen_size(&width, &height), SUCCESS);
    EXPECT_EQ(width, 240);
    EXPECT_EQ(height, 320);
    EXPECT_EQ(yb_get_screen_size(nullptr, &height), SUCCESS);
}

TEST(Version, CopiesAreCutToTheLengthWithoutATerminator) {
    char text[8];
    memset(text, '#', sizeof(text));
    yb_get_version_new(text, 4);
    EXPECT_EQ(std::string(text, sizeof(text)), "2.21####");
    memset(text, '#', sizeof(text));
    get_partner_id(text, 3);
    EXPECT_EQ(std::string(text, sizeof(text)), "200#####");
}

TEST(Version, SystemTextsComeFromUname) {
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    char os[64];
    EXPECT_EQ(yb_get_os(os, sizeof(os)), SUCCESS);
    EXPECT_EQ(std::string(os), (std::string(names.sysname) + "-" + names.release).substr(0, 63));
    EXPECT_EQ(yb_get_os(os, 63), -1);  // needs 64 bytes
    EXPECT_EQ(yb_get_os(nullptr, 64), -1);

    char hardware[64];
    EXPECT_EQ(yb_get_hardware_version(hardware, sizeof(hardware)), SUCCESS);
    EXPECT_STREQ(hardware, names.machine);
    char device[256];
    EXPECT_EQ(yb_get_device_name(device, sizeof(device)), SUCCESS);
    EXPECT_STREQ(device, names.nodename);

    char cut[3];
    EXPECT_EQ(yb_get_hardware_version(cut, sizeof(cut)), SUCCESS);
    EXPECT_EQ(std::string(cut), std::string(names.machine).substr(0, 2));
    EXPECT_EQ(yb_get_device_name(nullptr, 8), ERR_INVALID_ARGUMENT);
}
