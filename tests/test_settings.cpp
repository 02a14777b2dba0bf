// The settings table: what start-up reads from the environment, where each value came
// from, the values it refuses, the password file, and the --help listing printed from the
// same rows.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "comm/config_report.h"
#include "comm/settings.h"
#include "comm/stats.h"

namespace
{

// Whatever settings_load logs comes back as one string, so a test can compare the whole output at
// once; "" means the load had nothing to say.
std::string load_captured()
{
    return captured(settings_load);
}

// The count is of newline characters, so a last line without its line end would not be seen:
// "a\nb" gives 1.
size_t count_lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// The texts are copied into strings of their own, so a snapshot taken before a load can still be
// compared after the load has filled the table again.
std::vector<std::string> every_text()
{
    std::vector<std::string> texts;
    for (unsigned i = 0; i < SET_COUNT; i++)
        texts.push_back(settings_text((vesk_setting_id)i));
    return texts;
}

// A linear search by name. A miss is recorded as a failure and gives SET_COUNT, which is no row,
// so a caller has to test for it before using the result as an id.
vesk_setting_id setting_named(const std::string &name)
{
    for (unsigned i = 0; i < SET_COUNT; i++)
        if (name == settings_name((vesk_setting_id)i))
            return (vesk_setting_id)i;
    ADD_FAILURE() << "no setting " << name;
    return SET_COUNT;
}

// Each test starts with the rows' variables unset and the table loaded from that. The loop reaches
// just the names that have a row; a variable outside the table has to be unset by the test that
// sets it.
class SettingsTable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (unsigned i = 0; i < SET_COUNT; i++)
            unsetenv(settings_name((vesk_setting_id)i));
        // The table does not follow the environment by itself, so it is loaded again once the
        // variables are gone. The log of this load is dropped.
        load_captured();
    }
    // The environment and the table belong to the process, not to the fixture object, so the same
    // clearing runs again afterwards for the tests that follow.
    void TearDown() override
    {
        SetUp();
    }
};

TEST_F(SettingsTable, UnsetVariablesGiveTheBuildDefaults)
{
    for (unsigned i = 0; i < SET_COUNT; i++) {
        vesk_setting_id id = (vesk_setting_id)i;
        SCOPED_TRACE(settings_name(id));
        EXPECT_STREQ(settings_origin(id), "build default");
        // Rows marked secret, and the password, are checked by their origin alone. A failing
        // EXPECT_STREQ prints both of its strings.
        if (settings_secret(id) != TRUE && id != SET_MQTT_PASSWORD) {
            EXPECT_STREQ(settings_text(id), settings_build_default(id));
        }
    }
}

TEST_F(SettingsTable, AValidValueIsTakenAndItsOriginRecorded)
{
    setenv("BLE_VESK_MQTT_SERVER", "broker.local:8883", 1);
    setenv("BLE_VESK_MQTT_SSL", "1", 1);
    EXPECT_EQ(load_captured(), "");
    EXPECT_STREQ(settings_text(SET_MQTT_SERVER), "broker.local:8883");
    EXPECT_STREQ(settings_origin(SET_MQTT_SERVER), "environment");
    EXPECT_TRUE(settings_switch(SET_MQTT_SSL));
    // The origin is kept per row: a row nobody set still says "build default" after a load that
    // took two others from the environment.
    EXPECT_STREQ(settings_origin(SET_MQTT_CACRT), "build default");
}

/* The broker list: each entry keeps a single address's limit of 55 characters, and eight
 * full entries fit. Each entry too long gets a line naming it; the build default stays. */
TEST_F(SettingsTable, TheBrokerListTakesEightEntriesOfASingleAddresssLength)
{
    // The two sides of the limit: 55 characters are taken, 56 are one too many.
    const std::string full(55, 'h'), over(56, 'o');
    // Eight full entries and seven commas make 8 * 55 + 7 = 447 characters, so the list as a whole
    // must be allowed far more than one address.
    std::string eight = full;
    for (int i = 1; i < 8; i++)
        eight += "," + full;
    // `lines` is the complete expected log, not a part of it. In the third case entries 2 and 4
    // get a line each, and the list is refused as a whole although entries 1 and 3 would fit. A
    // lone address that is too long is called "value", without an entry number.
    const struct {
        std::string value;
        std::string lines; /* "": taken */
    } cases[] = {
        {eight, ""},
        {"a:1883, b:1883 ,c", ""},
        {"a:1883," + over + ",b," + over + "x",
         "config error: BLE_VESK_MQTT_SERVER: entry 2 of 4 '" + over +
             "' too long (at most 55 characters), build default kept\n"
             "config error: BLE_VESK_MQTT_SERVER: entry 4 of 4 '" + over +
             "x' too long (at most 55 characters), build default kept\n"},
        {eight + ",h",
         "config error: BLE_VESK_MQTT_SERVER: 9 entries, at most 8, build default kept\n"},
        {over, "config error: BLE_VESK_MQTT_SERVER: value '" + over +
                   "' too long (at most 55 characters), build default kept\n"},
    };
    // The cases share one test without clearing in between. A refused list must therefore give the
    // build default, not the list taken in the case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        setenv("BLE_VESK_MQTT_SERVER", c.value.c_str(), 1);
        EXPECT_EQ(load_captured(), c.lines);
        // A taken list is kept as it was written, with the blanks around its commas: "a:1883,
        // b:1883 ,c" is not tidied up.
        EXPECT_EQ(std::string(settings_text(SET_MQTT_SERVER)),
                  c.lines.empty() ? c.value : settings_build_default(SET_MQTT_SERVER));
    }
}

/* The table with password files of its own, removed after each test. */
class Settings : public SettingsTable
{
  protected:
    // The base class goes first, so the table has been loaded without the variables before the
    // files go. The list is not emptied: when a test calls this in a loop, old paths are tried
    // again and the failed unlink is ignored.
    void TearDown() override
    {
        SettingsTable::TearDown();
        for (const std::string &f : files)
            unlink(f.c_str());
    }

    // Writes the content to a new file, notes its path for TearDown and returns it. The file is
    // closed before a load opens it, and mkstemp creates it with mode 0600.
    std::string temp_file(const std::string &content)
    {
        // mkstemp writes the chosen name over the six X characters, so the path has to be an array
        // that can be changed, not a pointer to a literal.
        char path[] = "/tmp/test_settings_XXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        // Empty content passes too: write then returns 0, which equals the size.
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        files.push_back(path);
        return path;
    }

    // Paths made by temp_file, in the order they were made; TearDown unlinks them.
    std::vector<std::string> files;
};

// `secret` marks a value that must not appear in the log when it is refused.
struct RefusedCase {
    const char *var;
    std::string value;
    bool secret;
};

// A refused value leaves every setting as it was, not only its own.
TEST_F(Settings, RefusedValueLogsOneLineNamingItAndKeepsTheDefault)
{
    // The two switches are refused for what they say, the others for their length. For the
    // password, 128 characters is one more than the 127 that the password file test takes.
    const RefusedCase cases[] = {
        {"BLE_VESK_MQTT_ENABLE", "2", false},
        {"BLE_VESK_MQTT_SSL", "yes", false},
        {"BLE_VESK_MQTT_SERVER", std::string(56, 'h'), false},
        {"BLE_VESK_MQTT_CACRT", std::string(64, 'c'), false},
        {"BLE_VESK_GATEWAY_SN", std::string(32, 's'), false},
        {"BLE_VESK_MQTT_USERNAME", std::string(128, 'u'), true},
        {"BLE_VESK_MQTT_PASSWORD", std::string(128, 'p'), true},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.var);
        // The hooks are called by hand so that the case before leaves nothing behind. Were
        // BLE_VESK_MQTT_ENABLE still "2" in the second case, its line would come again and the
        // count would be 2.
        TearDown();
        SetUp();
        // Taken after the clearing and before the variable is set, so it holds the build defaults
        // of the whole table.
        const std::vector<std::string> before = every_text();
        setenv(c.var, c.value.c_str(), 1);

        std::string out = load_captured();
        EXPECT_EQ(count_lines(out), 1u) << out;
        EXPECT_NE(out.find(c.var), std::string::npos) << out;
        // The first eight characters are searched for, not the whole value, so a secret that was
        // shortened before it was printed is found as well.
        if (c.secret) {
            EXPECT_EQ(out.find(c.value.substr(0, 8)), std::string::npos) << out;
        }
        EXPECT_EQ(every_text(), before);
        vesk_setting_id id = setting_named(c.var);
        // On a miss setting_named has already recorded the failure; SET_COUNT must not be passed
        // on as an id.
        if (id != SET_COUNT) {
            EXPECT_STREQ(settings_origin(id), "build default");
        }
    }
}

TEST_F(Settings, PasswordFileGivesItsFirstLineWithoutLineEnd)
{
    // The limit of 127 is on the password without its line end: 127 characters and "\r\n" are 129
    // bytes in the file and are still taken. Text after the first line is ignored, and a line end
    // is not required.
    const struct {
        std::string content;
        std::string password;
    } cases[] = {
        {"pw-from-file\nsecond line\n", "pw-from-file"},
        {"pw-crlf\r\nsecond line\r\n", "pw-crlf"},
        {"no-line-end", "no-line-end"},
        {std::string(127, 'k') + "\n", std::string(127, 'k')},
        {std::string(127, 'k') + "\r\n", std::string(127, 'k')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        // setenv copies the text, so the path string may go away at the end of this statement.
        setenv("BLE_VESK_MQTT_PASSWORD_FILE", temp_file(c.content).c_str(), 1);
        EXPECT_EQ(load_captured(), "");
        EXPECT_EQ(std::string(settings_text(SET_MQTT_PASSWORD)), c.password);
        EXPECT_STREQ(settings_origin(SET_MQTT_PASSWORD), "password file");
    }
}

TEST_F(Settings, PasswordFileWinsOverThePasswordVariable)
{
    // Both sources are set at once. The file wins without a word in the log about the variable
    // passed over.
    setenv("BLE_VESK_MQTT_PASSWORD", "pw-in-env", 1);
    setenv("BLE_VESK_MQTT_PASSWORD_FILE", temp_file("pw-in-file\n").c_str(), 1);
    EXPECT_EQ(load_captured(), "");
    EXPECT_STREQ(settings_text(SET_MQTT_PASSWORD), "pw-in-file");
    EXPECT_STREQ(settings_origin(SET_MQTT_PASSWORD), "password file");
}

TEST_F(Settings, PasswordFileRefusedKeepsTheDefaultAndNeverShowsTheContent)
{
    // "secret-" is 7 characters, and with 121 more the line has 128, one above the limit.
    const std::string long_line = "secret-" + std::string(121, 'x') + "\n"; /* 128 characters */
    const std::string missing = "/nonexistent/dir/password";
    // Three ways to fail: a path that does not exist, a line that is too long, and a directory in
    // the place of a file.
    const std::string paths[] = {missing, temp_file(long_line), "/tmp"};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        // Still the build default in the second and third round, because the refusal before it
        // left the default in place.
        const std::string built = settings_text(SET_MQTT_PASSWORD);
        setenv("BLE_VESK_MQTT_PASSWORD_FILE", path.c_str(), 1);
        std::string out = load_captured();
        EXPECT_EQ(count_lines(out), 1u) << out;
        EXPECT_NE(out.find("BLE_VESK_MQTT_PASSWORD_FILE"), std::string::npos) << out;
        // The marker stands at the very start of the long line, so logging even its first seven
        // characters would be noticed.
        EXPECT_EQ(out.find("secret-"), std::string::npos) << out;
        EXPECT_EQ(settings_text(SET_MQTT_PASSWORD), built);
        EXPECT_STREQ(settings_origin(SET_MQTT_PASSWORD), "build default");
    }
}

// A file that gives an empty password sends none: taken as it is, and said.
TEST_F(Settings, AnEmptyPasswordFileIsAnErrorAndSendsNone)
{
    // Two kinds of empty with wordings of their own: a file without a byte, and a file whose first
    // line is empty although text follows.
    const struct {
        std::string content;
        const char *says;
    } cases[] = {{"", "is empty"}, {"\nsecond line\n", "has an empty first line"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        // The variable holds a usable password, yet the empty file still decides: the result is ""
        // from "password file", not a fall back to "pw-in-env".
        setenv("BLE_VESK_MQTT_PASSWORD", "pw-in-env", 1);
        const std::string path = temp_file(c.content);
        setenv("BLE_VESK_MQTT_PASSWORD_FILE", path.c_str(), 1);
        EXPECT_EQ(load_captured(), "config error: BLE_VESK_MQTT_PASSWORD_FILE: '" + path + "' " +
                                       c.says +
                                       ", no password is sent (a broker that wants one refuses every connect)\n");
        EXPECT_STREQ(settings_text(SET_MQTT_PASSWORD), "");
        EXPECT_STREQ(settings_origin(SET_MQTT_PASSWORD), "password file");
    }
}

// A password file every user can read, or others than its owner can write: a warning at
// start-up, an error for the check, and the password is used all the same. The owner's
// group may read it.
TEST_F(Settings, APasswordFileOthersCanReachIsSaidAndStillUsed)
{
    // Group read (0640) passes, while group write (0660) is named like a write by anyone else.
    // With 0666 both complaints are joined by "and" into one line, so it still counts as one
    // error.
    const struct {
        mode_t mode;
        const char *what; // nullptr: nothing said
    } cases[] = {
        {0600, nullptr},
        {0400, nullptr},
        {0640, nullptr},
        {0644, "readable by every user"},
        {0660, "writable by others than its owner"},
        {0602, "writable by others than its owner"},
        {0666, "readable by every user and writable by others than its owner"},
    };
    // The same table runs in both reporting modes; the check mode changes the line's prefix and
    // whether it counts, not what is detected or used.
    for (BOOL check : {FALSE, TRUE}) {
        config_report_for_check(check);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << std::oct << c.mode << (check ? " check" : " start-up"));
            const std::string path = temp_file("pw-from-file\n");
            // temp_file leaves mode 0600. chmod sets exactly the bits given, without the umask
            // that a mode passed at creation would go through.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            setenv("BLE_VESK_MQTT_PASSWORD_FILE", path.c_str(), 1);
            // Errors add up over loads, so the count is cleared before each one; otherwise the
            // expectation of 0 or 1 would fail from the second error on.
            config_report_reset();
            std::string out = load_captured();
            char mode[8];
            // Four octal digits with a leading zero, as the message prints them: 0644 gives
            // "0644".
            snprintf(mode, sizeof(mode), "%04o", (unsigned)c.mode);
            EXPECT_EQ(out, c.what == nullptr
                               ? ""
                               : std::string(check ? "config error: " : "config warning: ") +
                                     "BLE_VESK_MQTT_PASSWORD_FILE '" + path + "' (mode " + mode +
                                     ") is " + c.what +
                                     ": the gateway uses it, but a secret belongs to its owner (chmod 600, or 640 for the service's group)\n");
            EXPECT_EQ(config_error_count(), check && c.what != nullptr ? 1 : 0);
            EXPECT_STREQ(settings_text(SET_MQTT_PASSWORD), "pw-from-file");
        }
    }
    // The reporting mode outlasts the test, so it is put back for the tests that run later.
    config_report_for_check(FALSE);
}

// A BLE_VESK_ variable that names no setting is a typo: said at start-up, refused by the
// check, as the environment file's reader does.
TEST_F(SettingsTable, AnUnknownVariableIsSaid)
{
    // SERVER with a letter missing. As the name has no row, the fixture does not clear it.
    setenv("BLE_VESK_MQTT_SEVER", "broker.site:1883", 1);
    for (BOOL check : {FALSE, TRUE}) {
        config_report_for_check(check);
        config_report_reset();
        EXPECT_EQ(load_captured(), std::string(check ? "config error: " : "config warning: ") +
                                       "BLE_VESK_MQTT_SEVER is not a setting of this gateway, ignored\n");
        EXPECT_EQ(config_error_count(), check ? 1 : 0);
        // The misspelt variable has no effect on the row it resembles.
        EXPECT_STREQ(settings_text(SET_MQTT_SERVER), settings_build_default(SET_MQTT_SERVER));
    }
    config_report_for_check(FALSE);
    unsetenv("BLE_VESK_MQTT_SEVER");
}

// Every error counts once; the first stays for the service's status and the statistics
// line carries the count; warnings count nothing.
TEST(ConfigReport, ErrorsAreCountedAndTheFirstKept)
{
    // Count and first error may be left over from earlier loads in this process.
    config_report_reset();
    char line[1024];
    // With no errors the statistics line leaves the field out altogether, instead of printing a
    // zero.
    stats_format(line, sizeof(line));
    EXPECT_EQ(std::string(line).find("config_errors"), std::string::npos) << line;
    EXPECT_STREQ(config_first_error(), "");

    // One warning and two errors: three lines are logged, but the count must be 2.
    std::string out = captured([] {
        config_warning("w %d", 1);
        config_error("first %s", "one");
        config_error("second");
    });
    EXPECT_EQ(out, "config warning: w 1\nconfig error: first one\nconfig error: second\n");
    EXPECT_EQ(config_error_count(), 2);
    // The kept text has its prefix but no line end, unlike the logged line.
    EXPECT_STREQ(config_first_error(), "config error: first one");
    stats_format(line, sizeof(line));
    // The field must be the last on the line, so the end is compared instead of searching for it
    // anywhere.
    const std::string tail = " config_errors=2";
    // Guards the subtraction two lines down. Both sizes are unsigned, so a shorter line would wrap
    // to a huge offset and substr would throw.
    ASSERT_GE(strlen(line), tail.size());
    EXPECT_EQ(std::string(line).substr(strlen(line) - tail.size()), tail);
    config_report_reset();
}

// A password taken from the environment is kept in the table and wiped from the process
// environment: its bytes overwritten where they lay, the variable gone.
TEST_F(Settings, ThePasswordVariableIsWipedFromTheEnvironmentOnceRead)
{
    const std::string secret = "pw-wipe-7d41";
    setenv("BLE_VESK_MQTT_PASSWORD", secret.c_str(), 1);
    // The pointer is taken before the load, because afterwards getenv no longer finds the
    // variable. Through it the old bytes can be looked at where they lay.
    char *block = getenv("BLE_VESK_MQTT_PASSWORD");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(load_captured(), "");
    EXPECT_EQ(settings_text(SET_MQTT_PASSWORD), secret);
    EXPECT_STREQ(settings_origin(SET_MQTT_PASSWORD), "environment");
    EXPECT_EQ(getenv("BLE_VESK_MQTT_PASSWORD"), nullptr);
    // Built with an explicit length, since a string made from a plain pointer would end at the
    // first zero. The 12 characters of the password must be 12 zero bytes.
    EXPECT_EQ(std::string(block, secret.size()), std::string(secret.size(), '\0'));
}

// The systemd credential $CREDENTIALS_DIRECTORY/mqtt-password: the password when neither
// the password nor its file is set, read like the password file.
TEST_F(Settings, TheCredentialGivesThePasswordWhenNothingElseSetsIt)
{
    char tmpl[] = "/tmp/test_settings_cred_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The macro joins the "/" before it as one literal, so it has to be a string literal itself.
    const std::string cred = dir + "/" SETTING_CREDENTIAL_PASSWORD;
    enum Cred { NONE, TEXT, FIFO };
    // The rows fix the order of the sources: password file, then variable, then credential. A
    // variable set to "" counts as set, so the fifth row gives an empty password from
    // "environment" and leaves the credential unused.
    const struct {
        Cred cred;
        const char *content;  // TEXT: the credential's bytes
        const char *password; // BLE_VESK_MQTT_PASSWORD, or NULL
        bool password_file;   // BLE_VESK_MQTT_PASSWORD_FILE set
        const char *value;    // NULL: the build default
        const char *origin;
        const char *line; // what the one line says, or "" for none
    } rows[] = {
        {TEXT, "pw-cred\n", NULL, false, "pw-cred", "credential", ""},
        {TEXT, "pw-cred\r\nsecond line\n", NULL, false, "pw-cred", "credential", ""},
        {TEXT, "pw-cred", NULL, false, "pw-cred", "credential", ""},
        {TEXT, "pw-cred\n", "pw-env", false, "pw-env", "environment", ""},
        {TEXT, "pw-cred\n", "", false, "", "environment", ""},
        {TEXT, "pw-cred\n", NULL, true, "pw-file", "password file", ""},
        {NONE, "", NULL, false, NULL, "build default", ""},
        {FIFO, "", NULL, false, NULL, "build default",
         "config error: credential mqtt-password: cannot read '@' (a FIFO, not a regular file), "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.content) + " env " + (r.password ? r.password : "unset") +
                     (r.password_file ? ", file" : ""));
        // Clears the password and file variables of the row before, so that each row sees just the
        // sources it names.
        TearDown();
        SetUp();
        const std::string built = settings_text(SET_MQTT_PASSWORD);
        // Removes the file or FIFO of the row before; the first round has none, and the failure is
        // ignored. mkfifo would fail on a name that exists, and the NONE row needs the name to be
        // free.
        unlink(cred.c_str());
        if (r.cred == TEXT) {
            FILE *f = fopen(cred.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(r.content, f);
            fclose(f);
        } else if (r.cred == FIFO) {
            // A blocking open for reading would wait on a FIFO nobody writes to, so a load that
            // did this would hang here instead of logging its line.
            ASSERT_EQ(mkfifo(cred.c_str(), 0600), 0);
        }
        setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
        if (r.password)
            setenv("BLE_VESK_MQTT_PASSWORD", r.password, 1);
        if (r.password_file)
            setenv("BLE_VESK_MQTT_PASSWORD_FILE", temp_file("pw-file\n").c_str(), 1);
        std::string out = load_captured();
        // Unset right after the load, before any check: the next row's TearDown and SetUp load
        // again, and would otherwise find the credential.
        unsetenv("CREDENTIALS_DIRECTORY");
        std::string line = r.line;
        // The path is not known until the test runs, so the table has '@' in its place.
        if (line.find('@') != std::string::npos)
            line.replace(line.find('@'), 1, cred);
        // An expected line is just the beginning of the message, and rfind from position 0 tests
        // for that. The count below makes sure nothing follows on further lines.
        if (line.empty())
            EXPECT_EQ(out, "");
        else
            EXPECT_EQ(out.rfind(line, 0), 0u) << out;
        EXPECT_EQ(count_lines(out), line.empty() ? 0u : 1u) << out;
        EXPECT_EQ(settings_text(SET_MQTT_PASSWORD), r.value ? std::string(r.value) : built);
        EXPECT_STREQ(settings_origin(SET_MQTT_PASSWORD), r.origin);
    }
    // rmdir removes an empty directory only, so the credential has to go first.
    unlink(cred.c_str());
    rmdir(dir.c_str());
}

// An empty device path names no device: the build default stays, without a refusal.
TEST_F(SettingsTable, AnEmptyDevicePathKeepsTheBuildDefault)
{
    // Copied before the load, to be compared with what the table holds after it.
    const std::string serial = settings_text(SET_SERIAL_DEVICE);
    const std::string watchdog = settings_text(SET_WATCHDOG_DEV);
    // The variables exist but are empty. For a device path this is the same as unset, whereas an
    // empty password is taken as a value.
    setenv("BLE_VESK_SERIAL_DEVICE", "", 1);
    setenv("BLE_VESK_WATCHDOG_DEV", "", 1);
    EXPECT_EQ(load_captured(), "");
    EXPECT_EQ(settings_text(SET_SERIAL_DEVICE), serial);
    EXPECT_EQ(settings_text(SET_WATCHDOG_DEV), watchdog);
    EXPECT_STREQ(settings_origin(SET_WATCHDOG_DEV), "build default");
}

// Loading again starts from the build defaults: a variable since unset leaves no trace.
TEST_F(SettingsTable, EveryLoadStartsFromTheBuildDefaults)
{
    const std::string built = settings_text(SET_GATEWAY_SN);
    setenv("BLE_VESK_GATEWAY_SN", "BOARD-0042", 1);
    load_captured();
    EXPECT_STREQ(settings_text(SET_GATEWAY_SN), "BOARD-0042");
    // The first load took the value. Were the second one to touch just the variables it finds,
    // "BOARD-0042" would stay.
    unsetenv("BLE_VESK_GATEWAY_SN");
    load_captured();
    EXPECT_EQ(settings_text(SET_GATEWAY_SN), built);
}

// A number is taken only as a whole number within its row's range.
TEST_F(SettingsTable, ANumberOutsideItsRangeIsRefused)
{
    struct Case {
        const char *value;
        bool taken;
    };
    // Both ends of the range, 0 and 100000, are taken, and their neighbours -1 and 100001 are not.
    // Digits followed by other text are refused as a whole, not read as 2, and an empty text is no
    // number.
    const Case cases[] = {{"2000", true},    {"0", true},   {"100000", true}, {"-1", false},
                          {"100001", false}, {"2k", false}, {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        setenv("BLE_VESK_MQTT_OFFLINE_BUFFER", c.value, 1);
        std::string out = load_captured();
        if (c.taken) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(settings_number(SET_MQTT_OFFLINE_BUFFER), strtol(c.value, NULL, 10));
            EXPECT_STREQ(settings_origin(SET_MQTT_OFFLINE_BUFFER), "environment");
        } else {
            EXPECT_EQ(out, std::string("config error: BLE_VESK_MQTT_OFFLINE_BUFFER: '") + c.value +
                               "' is not a whole number from 0 to 100000, build default kept\n");
            // The value before "-1" was 100000 and had been taken; the refusal must bring back the
            // default, not keep that number.
            EXPECT_EQ(settings_number(SET_MQTT_OFFLINE_BUFFER),
                      strtol(settings_build_default(SET_MQTT_OFFLINE_BUFFER), NULL, 10));
            EXPECT_STREQ(settings_origin(SET_MQTT_OFFLINE_BUFFER), "build default");
        }
    }
}

TEST_F(SettingsTable, HelpListsEverySettingAndNoSecret)
{
    setenv("BLE_VESK_MQTT_PASSWORD", "pw-5e1d", 1);
    // The password has to be in the table before the listing is printed, or the last check would
    // have nothing to find.
    load_captured();
    std::string help = captured(settings_print_help);
    for (unsigned i = 0; i < SET_COUNT; i++)
        EXPECT_NE(help.find(settings_name((vesk_setting_id)i)), std::string::npos)
            << settings_name((vesk_setting_id)i);
    EXPECT_EQ(help.find("pw-5e1d"), std::string::npos) << help;
}

/* ---- The build files and the README against the table ------------------------------------------ */

std::string source_file(const char *rel)
{
    // The path leads two directories up from the test data. A file that cannot be opened gives an
    // empty string, which the caller checks for.
    std::ifstream f(std::string(VESK_TEST_DATA) + "/../../" + rel);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* A CMake cache default as the C code sees it: ON/OFF as 1/0, quotes gone. */
std::string cmake_value(std::string v)
{
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v == "ON" ? "1" : v == "OFF" ? "0" : v;
}

/* The word (or quoted text) that starts at `at`. */
std::string word_at(const std::string &text, size_t at)
{
    // The quotes stay part of the result, so a caller can step over the word by its size. A quote
    // that is never closed gives an empty string.
    if (at < text.size() && text[at] == '"') {
        size_t end = text.find('"', at + 1);
        return end == std::string::npos ? "" : text.substr(at, end - at + 1);
    }
    size_t end = text.find_first_of(" \t\n)", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

/* The default of `set(NAME VALUE CACHE ...)`, or empty when there is no such entry. */
std::string cache_default(const std::string &cmake, const std::string &name)
{
    // The blank after the name keeps a longer name from matching: a search for
    // BLE_VESK_MQTT_PASSWORD must not stop at BLE_VESK_MQTT_PASSWORD_FILE.
    size_t at = cmake.find("set(" + name + " ");
    if (at == std::string::npos)
        return "";
    // Five characters beside the name: the four of "set(" and the blank.
    at += 5 + name.size();
    std::string value = word_at(cmake, at);
    // A plain set() without CACHE right after its value gives empty. A default written as "" is
    // not empty here, because its two quotes are kept.
    return cmake.compare(at + value.size(), 6, " CACHE") == 0 ? value : "";
}

/* The macro the build passes a setting as (`MACRO=${NAME}`), or empty. */
std::string passed_as(const std::string &cmake, const std::string &name)
{
    size_t at = cmake.find("${" + name + "}");
    if (at == std::string::npos)
        return "";
    // Goes back to the blank before the reference. If there is none, npos + 1 wraps to 0, the
    // start of the text.
    size_t start = cmake.find_last_of(" \t\n", at) + 1;
    size_t eq = cmake.find('=', start);
    // The '=' must lie before the reference: "MACRO=${NAME}" gives "MACRO", while a bare "${NAME}"
    // finds a later '=' or none and gives empty.
    return eq < at ? cmake.substr(start, eq - start) : "";
}

/* The value of `#define MACRO VALUE`, or empty. */
std::string fallback_of(const std::string &header, const std::string &macro)
{
    size_t at = header.find("#define " + macro + " ");
    // Nine characters beside the macro's name: the eight of "#define " and the blank after the
    // name.
    return at == std::string::npos ? "" : word_at(header, at + 9 + macro.size());
}

/* Table rows of the README that name the setting in their first column. */
size_t readme_rows(const std::string &readme, const std::string &name)
{
    size_t rows = 0;
    std::istringstream lines(readme);
    // For "| `NAME` | text |" the name is at 2 and the next column bar after it, so the row
    // counts. A name that is absent gives npos, which is below nothing. The backquotes keep longer
    // names from matching.
    for (std::string line; std::getline(lines, line);)
        rows += line.rfind("| ", 0) == 0 && line.find("`" + name + "`") < line.find(" | ", 2);
    return rows;
}

TEST(SettingsSources, EveryRowHasItsCacheEntryRangeFallbackAndReadmeRows)
{
    const std::string cmake = source_file("CMakeLists.txt");
    const std::string fallbacks = source_file("src/comm/build_defaults.h");
    const std::string readme = source_file("README.md");
    // An unread file is an empty string; without this stop it would show up as a failure for each
    // setting.
    ASSERT_FALSE(cmake.empty() || fallbacks.empty() || readme.empty());
    for (unsigned i = 0; i < SET_COUNT; i++) {
        vesk_setting_id id = (vesk_setting_id)i;
        const std::string name = settings_name(id);
        SCOPED_TRACE(name);
        std::string value = cache_default(cmake, name);
        EXPECT_FALSE(value.empty()) << "no cache entry";
        long lo, hi;
        // lo and hi are read only when the row has a range. The build must then contain the same
        // numbers as one quoted item, for example "BLE_VESK_MQTT_OFFLINE_BUFFER;0;100000".
        if (settings_range(id, &lo, &hi) == TRUE) {
            EXPECT_NE(cmake.find("\"" + name + ";" + std::to_string(lo) + ";" + std::to_string(hi) + "\""),
                      std::string::npos)
                << "the build's range check differs from the table's " << lo << " to " << hi;
        }
        std::string macro = passed_as(cmake, name);
        EXPECT_FALSE(macro.empty()) << "not passed to the code";
        std::string fallback = fallback_of(fallbacks, macro);
        // A macro without a fallback is let through. Where there is one, both sides go through
        // cmake_value, so ON agrees with 1 and a quoted text with the same text unquoted.
        if (!macro.empty() && !fallback.empty()) {
            EXPECT_EQ(cmake_value(fallback), cmake_value(value)) << "the fallback of " << macro;
        }
        EXPECT_GE(readme_rows(readme, name), 2u) << "a row in each of the README's two settings tables";
    }
}

} // namespace
