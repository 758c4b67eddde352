// The accelerators' user info: the jump key kept whole in its own owner-only file, what the
// remote-control client's setters store, and what both clients load after a restart.

#include "manager/cloud/accel_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "manager/core/mx_settings.h"
#include "platform/errors.h"
#include "platform/os_init.h"
#include "tests/support/manager_driver.h"
#include "tests/support/test_support.h"

namespace kxm_test {
namespace {

// 512 bytes holding every byte value the settings file cannot keep: NUL, CR, LF and '='.
std::string full_key() {
    std::string key;
    // 7 shares no factor with 256, so the formula runs through all 256 byte values before it
    // repeats, and 512 bytes hold two rounds. The four bytes overwritten below (3, 10, 17 and 24
    // by the formula) are still present in the second round.
    for (int i = 0; i < ACCEL_JUMP_KEY_MAX; ++i) key.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    key[0] = '\0';
    key[1] = '\n';
    key[2] = '\r';
    key[3] = '=';
    return key;
}

// Each test starts with no user info in memory and freshly loaded settings; whatever must outlive
// restart() has to be in a file under home_, which lives as long as the test.
class AccelUserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kx_os_init("log.conf"); }
    void SetUp() override {
        accel_user_clear();
        ASSERT_EQ(mx_settings_initialize(), SUCCESS);
    }
    void TearDown() override {
        mx_settings_uninitialize();
        accel_user_clear();
    }
    // What a new process finds: memory forgotten, settings loaded from the file again.
    void restart() {
        // Neither client is loaded here: a test calls nimbo_info_init and hsc_info_init itself. A
        // failed ASSERT leaves only this helper, so the calling test would run on.
        mx_settings_uninitialize();
        accel_user_clear();
        ASSERT_EQ(mx_settings_initialize(), SUCCESS);
    }
    std::string stored_key() {
        char key[ACCEL_JUMP_KEY_MAX];
        // Starts at a length no test stores, so a load that succeeds without setting it shows up
        // as a wrong key. With no key file the load returns SUCCESS and length 0, which gives an
        // empty string.
        u32 length = 99;
        EXPECT_EQ(accel_jump_key_load(key, &length), SUCCESS);
        return std::string(key, length);
    }
    std::string key_file() const { return home_.cfg("kxm.jumpkey"); }

    KxmHome home_;
};

TEST_F(AccelUserTest, KeyFileKeepsEveryByteOwnerOnlyAndReplacesWhole) {
    const std::string key = full_key();
    ASSERT_EQ(accel_jump_key_save(key.data(), static_cast<u32>(key.size())), SUCCESS);
    EXPECT_EQ(stored_key(), key);
    // The file is compared raw: it holds the key's bytes alone, with no header, escaping or final
    // newline.
    EXPECT_EQ(read_file_text(key_file()), key);
    struct stat st {};
    ASSERT_EQ(stat(key_file().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A shorter key leaves nothing of the longer one behind, and no temporary file.
    ASSERT_EQ(accel_jump_key_save("short", 5), SUCCESS);
    EXPECT_EQ(stored_key(), "short");
    EXPECT_FALSE(std::filesystem::exists(key_file() + ".tmp"));

    // Over 512 bytes is refused and the stored key stays.
    const std::string too_long(ACCEL_JUMP_KEY_MAX + 1, 'k');
    EXPECT_EQ(accel_jump_key_save(too_long.data(), static_cast<u32>(too_long.size())), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(stored_key(), "short");

    // An empty key removes the file: no key.
    ASSERT_EQ(accel_jump_key_save("", 0), SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(key_file()));
    EXPECT_EQ(stored_key(), "");
}

TEST_F(AccelUserTest, KeyFileLongerThanAKeyIsRefusedNotCut) {
    // Written straight to disk, because accel_jump_key_save refuses 513 bytes and could not set
    // this up.
    ASSERT_TRUE(write_file(key_file(), std::string(ACCEL_JUMP_KEY_MAX + 1, 'k')));
    char key[ACCEL_JUMP_KEY_MAX];
    u32 length = 99;
    EXPECT_EQ(accel_jump_key_load(key, &length), ERR_INVALID_ARGUMENT);
    // The refused load also resets the length from 99 to 0, so no part of the key counts as
    // loaded.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(nimbo_info_init(), 1);
    EXPECT_EQ(nimbo_is_user_info_valid(), 0);
}

TEST_F(AccelUserTest, WakeUpKeySurvivesARestartForBothClients) {
    const std::string key = full_key();
    const u32 length = static_cast<u32>(key.size());
    // The id has eight different bytes, so a swapped or cut-off half would show. In decimal it is
    // 72623859790382856, and level 0x17 is 23, the forms looked for in the settings file below.
    // This setter takes the key first, the hsc one the user id.
    ASSERT_EQ(nimbo_set_user_info(key.data(), length, 0x0102030405060708ull, 0x17), SUCCESS);
    ASSERT_EQ(hsc_set_user_info(0x0102030405060708ull, key.data(), length), SUCCESS);
    EXPECT_EQ(nimbo_is_user_info_valid(), 1);

    // The settings file holds user id and VIP level, never the key.
    const std::string cfg = read_file_text(home_.cfg("kxm.cfg"));
    EXPECT_NE(cfg.find("userid=72623859790382856\n"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("vip_level=23\n"), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("jumpkey"), std::string::npos) << cfg;
    // Searching for a stretch of the key's own bytes also catches a key stored under some other
    // name.
    EXPECT_EQ(cfg.find(key.substr(8, 32)), std::string::npos);

    restart();
    // Both must be invalid before the load, or the checks after it could pass on values left in
    // memory.
    EXPECT_EQ(nimbo_is_user_info_valid(), 0);
    EXPECT_EQ(hsc_has_user_info(), 0);
    ASSERT_EQ(nimbo_info_init(), SUCCESS);
    ASSERT_EQ(hsc_info_init(), SUCCESS);
    EXPECT_EQ(nimbo_is_user_info_valid(), 1);
    EXPECT_EQ(*nimbo_get_p_g_userid(), 0x0102030405060708ull);
    EXPECT_EQ(nimbo_get_g_vip_level(), 0x17);
    // Built from pointer and length: the key begins with NUL and would read as empty if taken as a
    // C string.
    EXPECT_EQ(std::string(nimbo_get_p_g_jump_key(), nimbo_get_g_jump_key_len()), key);
    EXPECT_EQ(hsc_has_user_info(), 1);
    EXPECT_EQ(*hsc_get_p_g_userid(), 0x0102030405060708ull);
    EXPECT_EQ(std::string(hsc_get_p_g_jump_key(), hsc_get_g_jump_key_len()), key);
}

TEST_F(AccelUserTest, SettersWithoutAUsableKeyChangeNothing) {
    // The baseline is user 5, level 1 and key "old". The refused calls below pass 9 for id and
    // level, so a field written before the refusal would show.
    ASSERT_EQ(nimbo_set_user_info("old", 3, 5, 1), SUCCESS);
    ASSERT_EQ(hsc_set_user_info(5, "old", 3), SUCCESS);
    const std::string too_long(ACCEL_JUMP_KEY_MAX + 1, 'k');
    struct Case {
        const char* name;
        const char* key;
        u32 length;
        int nimbo_result;
        int hsc_result;
    } cases[] = {
        {"null key", nullptr, 0, NIMBO_ERR_NO_JUMP_KEY, HSC_ERR_NO_USER_INFO},
        {"empty key", "", 0, NIMBO_ERR_NO_JUMP_KEY, HSC_ERR_NO_USER_INFO},
        {"key over 512 bytes", too_long.data(), static_cast<u32>(too_long.size()), ERR_INVALID_ARGUMENT,
         ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nimbo_set_user_info(c.key, c.length, 9, 9), c.nimbo_result);
        EXPECT_EQ(hsc_set_user_info(9, c.key, c.length), c.hsc_result);
        EXPECT_EQ(*nimbo_get_p_g_userid(), 5u);
        EXPECT_EQ(nimbo_get_g_vip_level(), 1);
        EXPECT_EQ(std::string(nimbo_get_p_g_jump_key(), nimbo_get_g_jump_key_len()), "old");
        EXPECT_EQ(*hsc_get_p_g_userid(), 5u);
        EXPECT_EQ(std::string(hsc_get_p_g_jump_key(), hsc_get_g_jump_key_len()), "old");
        // accel_jump_key_save takes an empty key as an order to delete the file; the setters must
        // refuse it before it gets that far.
        EXPECT_EQ(stored_key(), "old");
    }
}

TEST_F(AccelUserTest, NoStoredKeyLeavesTheUserInfoInvalid) {
    // Loading a missing key file directly succeeds with length 0, but both clients answer 1 for it
    // and stay invalid.
    EXPECT_EQ(nimbo_info_init(), 1);
    EXPECT_EQ(hsc_info_init(), 1);
    EXPECT_EQ(nimbo_is_user_info_valid(), 0);
    EXPECT_EQ(hsc_has_user_info(), 0);
}

}  // namespace
}  // namespace kxm_test
