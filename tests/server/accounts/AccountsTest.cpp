// Password hashes, the second factor, sealed secrets, the accounts table and the login limits.
#include "server/ServerOptions.h"
#include "server/accounts/AccountStore.h"
#include "server/accounts/LoginLimiter.h"
#include "server/accounts/LoginSessions.h"
#include "server/accounts/PasswordHash.h"
#include "server/accounts/SecretSealer.h"
#include "server/accounts/Totp.h"
#include "server/store/Database.h"
#include "tests/server/accounts/AccountsTable.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace korventa::server {
namespace {

// Small parameters where the test is about the form, not the cost.
const PasswordHashParameters kQuick{1, 8u * 1024 * 1024};

// Pins the defaults through the encoded string: m counts KiB, so 65536 is 64 MiB, with t=2 passes
// and p=1 lane. A change of the default cost has to change this prefix too, and hashes stored
// before it then report needsRehash.
TEST(PasswordHash, DefaultsAreArgon2idWithTheDocumentedCost) {
  const auto hash = hashPassword("Sommer 2027!");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->startsWith("$argon2id$v=19$m=65536,t=2,p=1$")) << hash->toStdString();
  EXPECT_TRUE(verifyPassword(*hash, "Sommer 2027!"));
  EXPECT_FALSE(needsRehash(*hash));
  EXPECT_NE(*hash, *hashPassword("Sommer 2027!"));  // a salt of its own each time
}

// Starts from one good hash and spoils one thing per row, so a row that is wrongly accepted names
// the check that failed. Malformed input has to come back as a plain false, just like a wrong
// password.
TEST(PasswordHash, VerifiesOnlyTheRightPasswordOnAnIntactHash) {
  const QString hash = *hashPassword("richtig", kQuick);
  QString changedHash = hash;
  // An A becomes B and anything else becomes A, so the character is sure to differ. The very last
  // base64 character can carry bits that decode to nothing, so one further in is changed.
  changedHash[changedHash.size() - 3] = changedHash[changedHash.size() - 3] == u'A' ? u'B' : u'A';
  QString changedSalt = hash;
  // The last $ separates salt from hash, so four characters before it lies inside the salt.
  const qsizetype salt = hash.lastIndexOf(u'$') - 4;
  changedSalt[salt] = changedSalt[salt] == u'A' ? u'B' : u'A';
  const struct {
    const char* what;
    QString hash;
    QByteArray password;
    bool accepted;
  } cases[] = {
      {"right password", hash, "richtig", true},
      {"wrong password", hash, "falsch", false},
      {"empty password", hash, "", false},
      {"password with one more character", hash, "richtig!", false},
      {"changed hash byte", changedHash, "richtig", false},
      {"changed salt", changedSalt, "richtig", false},
      {"truncated", hash.left(hash.size() - 10), "richtig", false},
      {"argon2i instead of argon2id", QString(hash).replace("$argon2id$", "$argon2i$"), "richtig", false},
      {"empty", QString(), "", false},
      {"not a hash", QStringLiteral("richtig"), "richtig", false},
      {"oversized", hash + QString(200, u'A'), "richtig", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyPassword(c.hash, c.password), c.accepted) << c.what;
}

TEST(PasswordHash, AHashOfOtherParametersNeedsRehashing) {
  const QString quick = *hashPassword("x", kQuick);
  // Without a second argument the hash is measured against the default cost, which the 8 MiB and
  // single pass of kQuick do not match.
  EXPECT_TRUE(needsRehash(quick));
  EXPECT_FALSE(needsRehash(quick, kQuick));
  EXPECT_TRUE(verifyPassword(quick, "x"));  // still verifies until it is replaced
  // Text that cannot be read as a hash counts as outdated rather than as up to date.
  EXPECT_TRUE(needsRehash(QStringLiteral("garbage")));
}

// The 20 raw ASCII bytes of the RFC's SHA-1 test key, not their Base32 form.
const QByteArray kRfcSecret = "12345678901234567890";

// With 30-second steps, time 59 falls in step 59 / 30 = 1, whose eight-digit code is 94287082. A
// shorter code is the same number modulo a smaller power of ten, so the six-digit one is its tail,
// 287082, which is what mid(2) leaves. The vector 07081804 also shows that leading zeros are kept.
TEST(Totp, MatchesTheSha1VectorsOfRfc6238InEightAndSixDigits) {
  const struct {
    qint64 time;
    const char* code;
  } vectors[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                 {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& v : vectors) {
    const quint64 step = static_cast<quint64>(totpStep(v.time));
    EXPECT_EQ(hotpCode(kRfcSecret, step, 8), QLatin1String(v.code)) << v.time;
    EXPECT_EQ(hotpCode(kRfcSecret, step), QLatin1String(v.code).mid(2)) << v.time;
    // The result is the step that matched, not a yes or no, so that a caller can record which code
    // was used.
    EXPECT_EQ(matchingTotpStep(kRfcSecret, QLatin1String(v.code).mid(2), v.time), totpStep(v.time)) << v.time;
  }
}

// 1234567890 / 30 is exactly 41152263, so the accepted steps are 41152262 to 41152264 and the
// result tells which of them matched. The eight-digit row ends in the six digits valid at this
// moment and is still refused: the length has to fit, not just the tail.
TEST(Totp, AcceptsOneStepOfSkewEitherWayAndNothingElse) {
  const qint64 now = 1234567890;
  const qint64 step = totpStep(now);
  auto codeAt = [&](qint64 s) { return hotpCode(kRfcSecret, static_cast<quint64>(s)); };
  const struct {
    const char* what;
    QString code;
    std::optional<qint64> step;
  } cases[] = {
      {"this step", codeAt(step), step},
      {"one step behind", codeAt(step - 1), step - 1},
      {"one step ahead", codeAt(step + 1), step + 1},
      {"two steps behind", codeAt(step - 2), std::nullopt},
      {"two steps ahead", codeAt(step + 2), std::nullopt},
      {"eight digits", hotpCode(kRfcSecret, static_cast<quint64>(step), 8), std::nullopt},
      {"five digits", codeAt(step).left(5), std::nullopt},
      {"not digits", QStringLiteral("12a456"), std::nullopt},
      {"Arabic-Indic digits", QString::fromUtf8("١٢٣٤٥٦"), std::nullopt},
      {"empty", QString(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matchingTotpStep(kRfcSecret, c.code, now), c.step) << c.what;
}

// Base32 puts 5 bits in a character: the 48 bits of "foobar" need 10 characters, the 8 bits of "f"
// need 2. Decoding takes lower case and optional padding, since people may type the secret by
// hand.
TEST(Totp, Base32AndTheEnrolmentUri) {
  EXPECT_EQ(base32Encode("foobar"), QStringLiteral("MZXW6YTBOI"));  // RFC 4648, padding left out
  EXPECT_EQ(base32Encode("f"), QStringLiteral("MY"));
  EXPECT_EQ(base32Decode(QStringLiteral("mzxw6ytboi")), QByteArray("foobar"));
  EXPECT_EQ(base32Decode(QStringLiteral("MZXW6YTBOI======")), QByteArray("foobar"));
  // One bad character fails the whole decode; it is not skipped, which would yield a different
  // secret without notice.
  EXPECT_FALSE(base32Decode(QStringLiteral("MZXW1")));  // 1 is not in the alphabet
  // The secret goes in as raw bytes and is Base32-encoded inside the URI. Spaces become %20 in the
  // label as well as in the issuer.
  EXPECT_EQ(otpauthUri(QStringLiteral("Korventa Support"), QStringLiteral("anna"), "foobar"),
            QStringLiteral("otpauth://totp/Korventa%20Support:anna?secret=MZXW6YTBOI&issuer=Korventa%20Support"
                           "&algorithm=SHA1&digits=6&period=30"));
}

TEST(SecretSealer, KeepsTheKeyInAPrivateFileAndDetectsChanges) {
  QTemporaryDir dir;
  const QString keyPath = dir.filePath("accounts.key");
  QString error;
  auto sealer = SecretSealer::openOrCreate(keyPath, &error);
  ASSERT_TRUE(sealer) << error.toStdString();
  // Qt can also report what the current user may do in separate flags. The mask leaves owner,
  // group and others, so the comparison below means exactly mode 0600.
  const QFile::Permissions anyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                    QFile::ExeOther;
  EXPECT_EQ(QFile::permissions(keyPath) & anyone, QFile::ReadOwner | QFile::WriteOwner);
  const QString sealed = sealer->seal("zweiter Faktor");
  EXPECT_FALSE(sealed.contains("zweiter"));
  EXPECT_NE(sealed, sealer->seal("zweiter Faktor"));  // a nonce of its own each time
  EXPECT_EQ(sealer->open(sealed), QByteArray("zweiter Faktor"));
  // A second open of the same path has to load the existing key. If it wrote a new one, everything
  // sealed before would be lost.
  EXPECT_EQ(SecretSealer::openOrCreate(keyPath, &error)->open(sealed), QByteArray("zweiter Faktor"));  // same key again

  // The flip is made on the decoded bytes, which are then encoded again. The text stays valid
  // base64, so the refusal comes from the check of the content and not from the decoder.
  QByteArray box = QByteArray::fromBase64(sealed.toLatin1());
  box[box.size() - 1] = static_cast<char>(box[box.size() - 1] ^ 1);
  EXPECT_FALSE(sealer->open(QString::fromLatin1(box.toBase64())));
  EXPECT_FALSE(sealer->open(QStringLiteral("kein base64 ***")));
  // Eight base64 characters hold at most 6 bytes, so this covers input cut far too short.
  EXPECT_FALSE(sealer->open(sealed.left(8)));
  // No file exists under this name yet, so a new key is made, and it must not open what the first
  // key sealed.
  EXPECT_FALSE(SecretSealer::openOrCreate(dir.filePath("other.key"), &error)->open(sealed));

  // Mode 0604: the key itself is still good, but a file that others can read is refused, and the
  // message names the mode it needs.
  QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
  EXPECT_FALSE(SecretSealer::openOrCreate(keyPath, &error));
  EXPECT_TRUE(error.contains("0600")) << error.toStdString();
  QFile shortKey(dir.filePath("short.key"));
  ASSERT_TRUE(shortKey.open(QIODevice::WriteOnly));
  shortKey.write("short");
  shortKey.close();
  // With the mode set to 0600, the five-byte length is what is left to refuse. The file is closed
  // first so that its bytes are on disk when it is read.
  QFile::setPermissions(shortKey.fileName(), QFile::ReadOwner | QFile::WriteOwner);
  EXPECT_FALSE(SecretSealer::openOrCreate(shortKey.fileName(), &error));
}

// Each test gets its own temporary database from the base fixture, so no account carries over from
// one test to the next.
class Accounts : public AccountsTable {
 protected:
  // The hash and the sealed secret are mere placeholders. That is enough here because these tests
  // store and read them back but never verify or open them.
  Account anna() const {
    Account a;
    a.login = "anna";
    a.displayName = "Anna Berger";
    a.organisation = "Beispiel GmbH";
    a.passwordHash = "$argon2id$placeholder";
    a.sealedTotpSecret = "sealed";
    a.createdMs = 1000;
    return a;
  }
};

TEST_F(Accounts, AddFindListAndNoDuplicate) {
  QString error;
  ASSERT_TRUE(store->add(anna(), &error)) << error.toStdString();
  EXPECT_FALSE(store->add(anna(), &error));
  // Ben differs from Anna in the login alone, so the login is what makes an account a duplicate.
  Account ben = anna();
  ben.login = "ben";
  ASSERT_TRUE(store->add(ben, &error));
  EXPECT_EQ(store->count(), 2);
  const auto found = store->find("anna");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->displayName, "Anna Berger");
  EXPECT_EQ(found->organisation, "Beispiel GmbH");
  // -1 stands for no code taken yet. It lies below step 0, so it blocks no real step.
  EXPECT_EQ(found->lastTotpStep, -1);
  EXPECT_FALSE(found->disabled);
  EXPECT_FALSE(store->find("nobody"));
  // An assertion, because the next line indexes the second entry.
  ASSERT_EQ(store->list().size(), 2);
  EXPECT_EQ(store->list()[1].login, "ben");
  // The table survives reopening (the migration does not run twice).
  QString reopenError;
  EXPECT_TRUE(AccountStore::open(*database, &reopenError)) << reopenError.toStdString();
}

// A step is taken only if it is higher than the last one taken. From -1, step 100 passes and
// becomes the mark, 100 and 99 are refused, and 101 passes. The third argument is the time that
// ends up in lastLoginMs.
TEST_F(Accounts, ACodeIsTakenOnceAndResetAndDisableEndLogins) {
  QString error;
  ASSERT_TRUE(store->add(anna(), &error));
  EXPECT_TRUE(store->takeTotpStep("anna", 100, 5000));
  EXPECT_FALSE(store->takeTotpStep("anna", 100, 5001));  // the same code again
  EXPECT_FALSE(store->takeTotpStep("anna", 99, 5002));   // an older one
  EXPECT_TRUE(store->takeTotpStep("anna", 101, 5003));
  EXPECT_EQ(store->find("anna")->lastLoginMs, 5003);
  EXPECT_FALSE(store->takeTotpStep("nobody", 1, 1));

  ASSERT_TRUE(store->resetCredentials("anna", "$argon2id$new", "sealed2"));
  auto a = *store->find("anna");
  // The new secret gives new codes, so the mark goes back to -1; steps counted under the old
  // secret must not block them.
  EXPECT_EQ(a.lastTotpStep, -1);
  // The epoch rises with the reset and again with the disabling below, to 2. A login that
  // remembers an earlier number can thus be told from a current one.
  EXPECT_EQ(a.credentialsEpoch, 1);
  EXPECT_EQ(a.passwordHash, "$argon2id$new");
  ASSERT_TRUE(store->setDisabled("anna", true));
  a = *store->find("anna");
  EXPECT_TRUE(a.disabled);
  EXPECT_EQ(a.credentialsEpoch, 2);
  ASSERT_TRUE(store->setDisabled("anna", false));
  EXPECT_FALSE(store->find("anna")->disabled);
  EXPECT_FALSE(store->setDisabled("nobody", true));
}

// Upper case is refused, not folded, so "Anna" never turns silently into "anna". Display texts may
// hold accents and spaces, but not blanks alone, line breaks or 101 characters.
TEST(AccountNames, LoginsAndTexts) {
  for (const char* good : {"anna", "a", "anna.berger", "a_b-c9"}) EXPECT_TRUE(isValidLogin(good)) << good;
  for (const char* bad : {"", "Anna", "anna berger", "anna@x", "ä"}) EXPECT_FALSE(isValidLogin(QString::fromUtf8(bad))) << bad;
  EXPECT_FALSE(isValidLogin(QString(65, u'a')));
  EXPECT_TRUE(isValidAccountText(QString::fromUtf8("Anna Bérger")));
  EXPECT_FALSE(isValidAccountText(QStringLiteral("  ")));
  EXPECT_FALSE(isValidAccountText(QStringLiteral("Anna\nBerger")));
  // Text after U+202E is displayed right to left, so a name could be shown as something other than
  // what is stored.
  EXPECT_FALSE(isValidAccountText(QString::fromUtf8("Anna\u202eBerger")));  // a direction override
  EXPECT_FALSE(isValidAccountText(QString(101, u'a')));
}

// Time in milliseconds that moves only when a test moves it. The function from fn() points back at
// this object, so the Clock has to outlive whatever holds the function and must not be moved
// meanwhile.
struct Clock {
  qint64 now = 1'000'000;
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

// Three failures are free, then the delay doubles: 1000 ms after the third, 2000 after the fourth,
// 4000 after the fifth. Asking for the delay does not count as an attempt; only recordFailure
// does.
TEST(LoginLimiter, DelaysGrowPerAccountAndAddress) {
  Clock clock;
  LoginLimiter limiter({}, clock.fn());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 0) << i;
    limiter.recordFailure("anna", "198.51.100.7");
  }
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 1000);
  limiter.recordFailure("anna", "198.51.100.7");
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 2000);
  limiter.recordFailure("anna", "198.51.100.7");
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 4000);
  clock.now += 4000;
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 0);  // a delay, not a lock
  // The clock stands still here, so 45 failures pile up at once. Doubling alone would go far
  // beyond the 900,000 ms expected below.
  for (int i = 0; i < 40; ++i) limiter.recordFailure("anna", "198.51.100.7");
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 15 * 60'000);  // capped by the address's limit
  clock.now += 15 * 60'000;
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 0);  // forgotten after a quarter of an hour
  limiter.recordFailure("anna", "198.51.100.7");
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 0);  // counting starts over
}

TEST(LoginLimiter, AnOutsiderNeverHoldsUpTheSupporterAtTheirOwnAddress) {
  Clock clock;
  LoginLimiter limiter({}, clock.fn());
  // One outsider address, many failures, on the supporter's account and on others.
  for (int i = 0; i < 50; ++i) {
    // After the loop this address has 100 failures, 50 of them on Anna's account, all within half
    // a second.
    limiter.recordFailure("anna", "203.0.113.66");
    limiter.recordFailure(QStringLiteral("guess%1").arg(i), "203.0.113.66");
    clock.now += 10;
  }
  EXPECT_GT(limiter.delayMs("anna", "203.0.113.66"), 0);
  // Ben has no failures at all, so this delay can only stem from the address.
  EXPECT_GT(limiter.delayMs("ben", "203.0.113.66"), 0);  // the address is slow for every account
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 0);  // Anna at her office is not
  // A spread attack from many addresses slows new addresses a little, but not one Anna used before.
  limiter.recordSuccess("anna", "198.51.100.7");
  for (int i = 0; i < 20; ++i) limiter.recordFailure("anna", QStringLiteral("192.0.2.%1").arg(i));
  EXPECT_GT(limiter.delayMs("anna", "192.0.2.200"), 0);
  // At most a minute, against the quarter of an hour that an address can earn by its own failures.
  EXPECT_LE(limiter.delayMs("anna", "192.0.2.200"), 60'000);
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 0);
  EXPECT_EQ(limiter.delayMs("ben", "192.0.2.200"), 0);
}

// The clock does not move between the two checks, so the delay of 1000 ms vanishes through the
// success and not through waiting.
TEST(LoginLimiter, ASuccessClearsTheAccountAddressCount) {
  Clock clock;
  LoginLimiter limiter({}, clock.fn());
  for (int i = 0; i < 3; ++i) limiter.recordFailure("anna", "198.51.100.7");
  EXPECT_GT(limiter.delayMs("anna", "198.51.100.7"), 0);
  limiter.recordSuccess("anna", "198.51.100.7");
  EXPECT_EQ(limiter.delayMs("anna", "198.51.100.7"), 0);
}

// Idle limit 60 s, lifetime 150 s. The second argument of find tells whether the lookup counts as
// use and so restarts the idle time.
TEST(LoginSessions, EndWhenIdleAtTheirLifetimeAndAtLogout) {
  Clock clock;
  LoginSessions sessions(std::chrono::seconds(60), std::chrono::seconds(150), clock.fn());
  const QString token = sessions.create("anna", 3);
  EXPECT_EQ(token.size(), 64);
  ASSERT_TRUE(sessions.find(token, false));
  EXPECT_EQ(sessions.find(token, false)->credentialsEpoch, 3);
  // The first character is swapped for one that surely differs, which gives an unknown token of
  // the right length.
  EXPECT_FALSE(sessions.find(QString(token).replace(0, 1, token[0] == u'a' ? "b" : "a"), false));
  clock.now += 59'000;
  EXPECT_EQ(sessions.remainingMs(token), 1000);
  ASSERT_TRUE(sessions.find(token, true));  // used: the idle time starts again
  clock.now += 59'000;
  ASSERT_TRUE(sessions.find(token, false));  // only read: does not
  // Last used at 59 s, now 119 s: exactly 60 s idle, and reaching the limit already ends the
  // login. Had the read at 118 s counted, it would still be alive.
  clock.now += 1'000;
  EXPECT_FALSE(sessions.find(token, true));

  const QString second = sessions.create("anna", 3);
  // Uses at 50 s and 100 s keep the idle time short, so at 150 s only the lifetime can end this
  // login.
  for (int i = 0; i < 2; ++i) {
    clock.now += 50'000;
    ASSERT_TRUE(sessions.find(second, true)) << i;
  }
  clock.now += 50'000;
  EXPECT_EQ(sessions.remainingMs(second), 0);
  EXPECT_FALSE(sessions.find(second, true));  // 150 s after it was made, used or not

  const QString third = sessions.create("anna", 3);
  sessions.remove(third);
  EXPECT_FALSE(sessions.find(third, false));
}

}  // namespace
}  // namespace korventa::server

namespace korventa::server {
namespace {

TEST(SupporterOptions, ModeAndLoginTimeouts) {
  // The parser expects the program name first, as in argv, so it is put in front. The list is
  // taken by value to allow that.
  const auto parse = [](QStringList extra) {
    extra.prepend(QStringLiteral("korventa-server"));
    return parseServerOptions(extra);
  };
  const ParsedOptions defaults = parse({});
  ASSERT_TRUE(defaults.options);
  EXPECT_FALSE(defaults.options->supporters);  // decided at start by whether an account exists
  EXPECT_EQ(defaults.options->loginIdleTimeoutSeconds, 1800);
  EXPECT_EQ(defaults.options->loginLifetimeSeconds, 43200);
  EXPECT_EQ(parse({"--supporters", "accounts"}).options->supporters, SupporterMode::accounts);
  EXPECT_EQ(parse({"--supporters", "open"}).options->supporters, SupporterMode::open);
  EXPECT_EQ(parse({"--login-idle-timeout", "4"}).options->loginIdleTimeoutSeconds, 4);
  // Each row must leave options empty and set a message. In the last row both numbers are valid
  // alone, but a lifetime of 300 s is shorter than the idle time of 600 s. Only the start of the
  // message is compared, so its ending may change.
  const struct {
    QStringList arguments;
    const char* message;
  } wrong[] = {
      {{"--supporters", "anyone"}, "--supporters needs accounts or open"},
      {{"--login-idle-timeout", "0"}, "--login-idle-timeout needs 1 to 86400 seconds"},
      {{"--login-idle-timeout", "x"}, "--login-idle-timeout needs 1 to 86400 seconds"},
      {{"--login-idle-timeout", "600", "--login-lifetime", "300"}, "--login-lifetime needs from --login-idle-timeout"},
  };
  for (const auto& c : wrong) {
    const ParsedOptions parsed = parse(c.arguments);
    EXPECT_FALSE(parsed.options) << c.message;
    EXPECT_TRUE(parsed.message.startsWith(QLatin1String(c.message))) << parsed.message.toStdString();
  }
}

}  // namespace
}  // namespace korventa::server
