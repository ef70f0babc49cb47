/* The configured administrator password across restarts, on the database
 * module: a new one in the configuration (as the set-up programs write it)
 * becomes the administrator's at the next start; one that stays as it was
 * leaves a password changed since in place. The configuration keeps only
 * the stored form of the password taken, never the password. */
#include <regex>

#include "store_engine.h"

namespace {

using namespace store_test;

class AdminPassword : public StoreEngine {
protected:
    AdminPassword() : StoreEngine({ZQ_USER_MODULE, ZQ_SQLITE_MODULE}) {}

    std::string written() { return readFile(dir / "qvl.cfg"); }
    static std::string readFile(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    /* Changes the configured password in the file the engine wrote, leaving
     * everything else as it is (what the set-up programs do). */
    void setConfigured(const std::string &password)
    {
        const std::string text = std::regex_replace(
            written(), std::regex("<admin_password type='wstring' value='[^']*'/>"),
            "<admin_password type='wstring' value='" + password + "'/>");
        ASSERT_NE(text, written());
        std::ofstream(dir / "qvl.cfg", std::ios::trunc) << text;
    }
    /* Whether the user signs on with the password (signed off again). */
    bool signsOn(const std::u16string &user, const std::u16string &password)
    {
        ZQ_Res_Handle h{0, 0};
        if (signOn(user, password.c_str(), &h) != ZQ_RSNoError)
            return false;
        EXPECT_EQ(ZQ_Engine_UserSignOff(h), ZQ_RSNoError);
        return true;
    }
};

TEST_F(AdminPassword, ANewConfiguredPasswordIsTakenAtTheNextStartOneLeftAsItWasIsNot)
{
    configure("<database><file type='string' value='users.db'/></database>"
              "<users><admin_password type='wstring' value='first-pass'/></users>");
    startEngine(false);
    EXPECT_TRUE(signsOn(u"Administrator", u"first-pass"));
    stopEngine();
    EXPECT_TRUE(std::regex_search(written(), std::regex("<admin_password_taken type='string' "
                                                        "value='pbkdf2-sha256\\$\\d+\\$[0-9A-F]{16}\\$[0-9A-F]{18}'/>")))
        << written();

    /* A new password in the configuration: taken. */
    setConfigured("second-pass");
    startEngine(false);
    EXPECT_TRUE(signsOn(u"Administrator", u"second-pass"));
    EXPECT_FALSE(signsOn(u"Administrator", u"first-pass"));
    /* Changed here since (on the Password page). */
    const ZQ_Res_Handle admin = signedOn(u"Administrator", u"second-pass");
    ASSERT_EQ(ZQ_Engine_UserPassword(admin, u"third-pass"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_UserSignOff(admin), ZQ_RSNoError);
    stopEngine();
    EXPECT_EQ(written().find("second-pass'/>"), written().rfind("second-pass")) << "the password once only";

    /* The configuration as it was: the password changed here stays. */
    startEngine(false);
    EXPECT_TRUE(signsOn(u"Administrator", u"third-pass"));
    EXPECT_FALSE(signsOn(u"Administrator", u"second-pass"));
    stopEngine();

    /* A configuration that kept no taken password (an installation of an
     * earlier version): nothing is taken, and the configured one is kept as
     * taken from now on. */
    const std::string before = std::regex_replace(written(), std::regex("<admin_password_taken [^>]*/>"), "");
    std::ofstream(dir / "qvl.cfg", std::ios::trunc) << before;
    startEngine(false);
    EXPECT_TRUE(signsOn(u"Administrator", u"third-pass"));
    stopEngine();
    EXPECT_NE(written().find("<admin_password_taken "), std::string::npos) << written();
    startEngine(false);
    EXPECT_TRUE(signsOn(u"Administrator", u"third-pass"));
    stopEngine();
}

}  // namespace
