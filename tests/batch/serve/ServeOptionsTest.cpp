// The service's command line and its token: addresses as given, what goes with --serve, the
// token file's checks and the token comparison.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>

#include "batch/BatchOptions.h"
#include "batch/serve/HttpService.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

// Puts a program name in front of the arguments, so each case lists only the options, the way they
// follow the program name on a real command line.
ParsedCommandLine Parse(QStringList arguments) {
    arguments.prepend("vellumate-convert");
    return ParseCommandLine(arguments, {});
}

TEST(ServeCommandLine, TakesAddressesAndTheServiceOptions) {
    const struct {
        const char* given;
        const char* address;
        int port;
    } addresses[] = {
        {"8088", "127.0.0.1", 8088},     {":8088", "127.0.0.1", 8088},
        {"0.0.0.0:80", "0.0.0.0", 80},   {"[::1]:8088", "::1", 8088},
        {"localhost:0", "localhost", 0}, {"10.1.2.3:65535", "10.1.2.3", 65535},
    };
    for (const auto& a : addresses) {
        const ParsedCommandLine parsed = Parse({"--serve", a.given});
        ASSERT_TRUE(parsed.options) << a.given << ": " << parsed.text.toStdString();
        EXPECT_EQ(parsed.options->serve.address, a.address) << a.given;
        EXPECT_EQ(parsed.options->serve.port, a.port) << a.given;
        EXPECT_EQ(parsed.options->serve.maxBytes, 100LL * 1024 * 1024);
        EXPECT_EQ(parsed.options->serve.queue, 8);
    }
    // "20M" is read as 20 × 1024 × 1024 = 20971520 bytes. A queue of 0 is accepted, so the lowest
    // allowed length is zero, not one.
    const ParsedCommandLine parsed =
        Parse({"--serve", "9000", "--max-bytes", "20M", "--queue", "0", "--token-file", "t"});
    ASSERT_TRUE(parsed.options) << parsed.text.toStdString();
    EXPECT_EQ(parsed.options->serve.maxBytes, 20LL * 1024 * 1024);
    EXPECT_EQ(parsed.options->serve.queue, 0);
    EXPECT_EQ(parsed.options->serve.tokenFile, "t");
}

// Each case must fail three ways at once: no options, the usage exit code, and a message that
// contains the given fragment so the user learns which rule was broken.
TEST(ServeCommandLine, RefusesWhatDoesNotGoWithIt) {
    const struct {
        QStringList arguments;
        const char* mentions;
    } cases[] = {
        {{"--serve", "65536"}, "PORT from 0 to 65535"},
        {{"--serve", "host:"}, "ADDRESS:PORT"},
        {{"--serve", "a:b:80"}, "ADDRESS:PORT"},
        {{"--serve", "8088", "a.rtf"}, "no INPUT"},
        {{"--serve", "8088", "-o", "out"}, "no INPUT"},
        {{"--serve", "8088", "--watch", "in", "-o", "out"}, "exclude each other"},
        {{"--serve", "8088", "--max-bytes", "lots"}, "--max-bytes"},
        {{"--serve", "8088", "--queue", "-1"}, "--queue"},
        {{"--serve", "8088", "--token-file", ""}, "needs a file"},
        {{"--queue", "3", "a.rtf"}, "go with --serve"},
        {{"--token-file", "t", "a.rtf"}, "go with --serve"},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = Parse(c.arguments);
        EXPECT_FALSE(parsed.options) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(parsed.exitCode, ExitCode::kUsage) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(parsed.text.contains(c.mentions))
            << c.arguments.join(' ').toStdString() << ": " << parsed.text.toStdString();
    }
}

// Mode 0640 is accepted because only the group may read it, while 0604 is refused because others
// may. The trailing newline is not part of the token. "short" has 5 characters, under the minimum
// of 16. Two lines are refused even though each line is long enough.
TEST(ServeToken, TheFileMustBePrivateAndTheTokenLongEnough) {
    testing::TempDir dir;
    const struct {
        const char* content;
        int mode;
        const char* why;  // empty: accepted
    } cases[] = {
        {"0123456789abcdef0123\n", 0600, ""},
        {"0123456789abcdef0123\n", 0640, ""},
        {"0123456789abcdef0123\n", 0604, "readable by others"},
        {"short\n", 0600, "shorter than 16"},
        {"0123456789abcdef\n0123456789abcdef\n", 0600, "several lines"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case writes its own file, so a mode or content left by an earlier case cannot carry
        // over.
        const QString path = dir.Write(QString("token%1").arg(n++), c.content);
        ::chmod(QFile::encodeName(path).constData(), c.mode);
        QByteArray token;
        const QString why = ReadTokenFile(path, &token);
        if (*c.why == '\0') {
            EXPECT_TRUE(why.isEmpty()) << why.toStdString();
            EXPECT_EQ(token, "0123456789abcdef0123");
        } else {
            EXPECT_TRUE(why.contains(c.why)) << c.why << ": " << why.toStdString();
            // A refused file must leave the output token empty, so a caller cannot use part of a
            // token by mistake.
            EXPECT_TRUE(token.isEmpty());
        }
    }
    QByteArray token;
    // A missing path and a directory give different reasons, so each can be told apart in the
    // message.
    EXPECT_TRUE(ReadTokenFile(dir.Path("missing"), &token).contains("cannot read"));
    EXPECT_TRUE(ReadTokenFile(dir.path(), &token).contains("not a regular file"));
}

// A token one byte shorter, one byte longer, or differing only in its first byte must not match.
// Two empty tokens do not match either, so an empty token never lets a request through.
TEST(ServeToken, MatchesOnlyTheSameTokenAndOnlyLoopbackGoesWithout) {
    const QByteArray token = "0123456789abcdef0123";
    EXPECT_TRUE(TokenMatches(token, token));
    for (const QByteArray& other :
         {QByteArray(), QByteArray("0123456789abcdef012"), QByteArray("0123456789abcdef01234"),
          QByteArray("x123456789abcdef0123")}) {
        EXPECT_FALSE(TokenMatches(token, other)) << other.toStdString();
    }
    EXPECT_FALSE(TokenMatches(QByteArray(), QByteArray()));
    for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "localhost"}) {
        EXPECT_TRUE(IsLoopback(address)) << address;
    }
    for (const char* address : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "example.org", ""}) {
        EXPECT_FALSE(IsLoopback(address)) << address;
    }
}

}  // namespace
}  // namespace vellumate::batch
