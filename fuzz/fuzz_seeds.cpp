// Writes the seed corpora of the fuzz targets, one folder per target, into
// the folder given as the only argument.
#include "deltafixture.h"
#include "testhelpers.h"
#include "zipfixture.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>

#include <cstdio>

namespace {
using Entries = QList<ZipFixture::Entry>;
using ZipFixture::entry;

// Seeds are named by their content, as libFuzzer names what it finds.
bool writeSeeds(const QString &folder, const QList<QByteArray> &seeds)
{
    // mkpath also succeeds when the folder is already there, so a second run into the same output
    // works.
    if (!QDir().mkpath(folder))
        return false;
    for (const QByteArray &seed : seeds) {
        // Two equal seeds in a list end up in one file, and a later run overwrites a file with the
        // bytes it already holds.
        QFile file(folder + QLatin1Char('/')
                   + QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex()));
        // The empty seed passes too: write returns 0, which equals its size, and an empty file
        // remains.
        if (!file.open(QIODevice::WriteOnly) || file.write(seed) != seed.size())
            return false;
    }
    return true;
}

// Each seed is a whole answer body, since fuzz_updateinfo hands its input to readUpdateInfo with
// no mode byte or length in front.
QList<QByteArray> answers()
{
    const QByteArray url = "http://127.0.0.1:8080/files/update_2.0.zip";
    // The DOCTYPE seed nests its entities: u is declared as t twice, so its download text expands
    // to "truetrue". Of the last two seeds, one puts 0xff 0xfe, which UTF-8 never contains, into
    // an answer without a declared encoding; the other declares ISO-8859-1, where the single byte
    // 0xe4 is a complete character.
    return {
        "<update><result>true</result><download>" + url + "</download></update>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n  <result>true</result>\n  <download>" + url
            + "</download>\n</update>\n",
        "<update><result>false</result></update>",
        "<update><result>true</result><version> 2.0.0.001 </version><download>" + url + "</download></update>",
        "<r><version>1.10.beta</version><version>1.9<b>9</b></version></r>",
        "<update/>",
        "<r><download>a.zip</download><result>true</result><download>b.zip</download></r>",
        "<r><inner><result>true</result></inner></r>",
        "<r><result><![CDATA[true]]></result><download><![CDATA[a&amp;b.zip]]></download></r>",
        "<r><!-- note --><?pi data?><result>tr<b>u</b>e</result></r>",
        "<r xmlns:u=\"urn:u\"><u:result>true</u:result></r>",
        "<!DOCTYPE r [<!ENTITY t \"true\"><!ENTITY u \"&t;&t;\">]><r><result>&t;</result><download>&u;</download></r>",
        "<html><body><h1>502 Bad Gateway</h1><br></body></html>",
        "Service unavailable",
        "",
        "<r><result>\xc3\xa4\xff\xfe true</result></r>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><result>true</result><download>\xe4.zip</download></r>",
    };
}

// fuzz_packagefilename reads the whole input as one URL and demands a usable file name even from
// the seeds that are empty, have no path or end in a slash.
QList<QByteArray> urls()
{
    // %5C, %2F, %2E and %00 stand for a backslash, a slash, a dot and a NUL. "..%5C..%5Cevil.zip"
    // therefore shows no separator until it is decoded, when it turns into "..\..\evil.zip".
    return {
        "http://127.0.0.1:8080/files/update_2.0.zip",
        "http://h/update.tar.zip?token=1&x=a.b",
        "http://h/update.zip#part.2",
        "http://h/v2.0/download",
        "http://h/files/",
        "http://h",
        "",
        "http://h/.zip",
        "http://h/update%20v2.zip",
        "http://h/..%5C..%5Cevil.zip",
        "http://h/a%2F..%2F..%2Fevil.zip",
        "http://h/files/%2E%2E",
        "http://h/files/%2E",
        "http://h/files/..",
        "file:///srv/../../etc/passwd",
        "../../evil.zip",
        "http://h/%E6%9B%B4%E6%96%B0.zip",
        "http://user:pw@h:99/a/b/c.d.e?f=g.h#i.j",
        "http://h/a%00.zip",
        "http://h/..%00.zip",
    };
}

QList<QByteArray> entryNames()
{
    // The last name is given its length of 5 because a NUL follows the two dots; built from the
    // literal alone it would stop there and be just "..".
    return {
        "browser.exe", "res/app.pak", "res\\app.pak", "res/", "res\\", "a..b/c...d", "./a", "../a",
        "a/../../b", "a\\..\\b", "a/..", "/etc/passwd", "\\windows\\x.dll", "C:\\x.dll", "c:x.dll", "",
        ".", "./", "a//b", "\xe6\x9b\xb4\xe6\x96\xb0/\xe6\xb5\x8f\xe8\xa7\x88.exe", QByteArray("..\0/x", 5),
    };
}

QList<QByteArray> packages()
{
    // The list needs a name because the password is set on its second element afterwards. The
    // first entry stays without one, so an ordinary file comes before the protected one.
    Entries encrypted{entry("first.txt", "1"), entry("secret.dll", "new secret")};
    encrypted[1].password = "pw";
    // Several names match the installation that fuzz_package plants, so these packages replace
    // files there instead of only adding some. "locked.exe" is a non-empty folder in that
    // installation and sits between two ordinary entries. "a.txt" occurs twice with different
    // contents; the target keeps a set of digests per name and accepts either.
    return {
        ZipFixture::bytes({entry("browser.exe", "new browser"), entry("readme.txt", "hello", false)}),
        ZipFixture::bytes({entry("res/app.pak", "pak"), entry("res\\locale\\zh.pak", "zh")}),
        ZipFixture::bytes({entry("plugins/"), entry("plugins/a.dll", "a"), entry("deep/er/"), entry("win\\dir\\")}),
        ZipFixture::bytes({entry("../evil.txt", "e"), entry("/srv/evil.txt", "e"), entry("C:\\evil.txt", "e"),
                           entry("a/../../evil.txt", "e"), entry("ok.txt", "ok")}),
        ZipFixture::bytes({entry("first.txt", "1"), entry("locked.exe", "new"), entry("last.txt", "3")}),
        ZipFixture::bytes({entry("a.txt", "first"), entry("a.txt", "second", false), entry("keep.txt/")}),
        ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(3000, 1)), entry("empty.dat")}),
        ZipFixture::bytes({entry("./browser.exe", "dot"), entry("res//app.pak", "slashes"), entry(".", "x")}),
        ZipFixture::bytes(encrypted),
        ZipFixture::bytes({}),
    };
}

// The first byte picks the target's mode: 0 a signature text, 1 what to sign and tamper with.
QList<QByteArray> signatures()
{
    // These are the bytes fixedKey() in fuzz_signature.cpp uses as its key id, so the texts name a
    // key the target holds. Change both together, or these seeds name an unknown key.
    const QByteArray id("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // Algorithm, key id and signature make 2 + 8 + 64 = 74 bytes, which base64 turns into 100
    // characters. The repeated filler byte has the right length but is no signature made with the
    // key.
    const QByteArray line2 = ("ED" + id + QByteArray(64, '\x5a')).toBase64();
    const QByteArray legacy = ("Ed" + id + QByteArray(64, '\x5a')).toBase64();
    const QByteArray global = QByteArray(64, '\xa5').toBase64();
    const QByteArray text = "untrusted comment: signature from minisign secret key\n" + line2
                            + "\ntrusted comment: timestamp:1700000000\tfile:tarnwick-2.0.zip\thashed\n" + global
                            + "\n";
    QByteArray crlf = text;
    crlf.replace("\n", "\r\n");
    // The replacement below also hits the newline put in front here, so the first line ends up
    // indented by eight spaces and the later ones by four.
    QByteArray indented = "\n    " + text;
    indented.replace("\n", "\n    ");
    // A leading zero byte is even and selects checkText in fuzz_signature; a seed that is only
    // this byte is an empty text, which must be reported as Missing.
    return {
        '\0' + text,
        '\0' + crlf,
        '\0' + indented,
        '\0' + QByteArray(text).replace(line2, legacy),
        '\0' + QByteArray(text).replace("timestamp:1700000000\tfile:tarnwick-2.0.zip\thashed",
                                        "product=Tarnwick Browser;version=2.0.0.001;file=tarnwick-2.0.0.001.zip;size=4096"),
        '\0' + text.left(text.size() / 2),
        '\0' + QByteArray("untrusted comment: \n\ntrusted comment: \n\n"),
        QByteArray(1, '\0'),
        QByteArray("\x01\x00\x10\x00\x05") + "2.0.1" + "PK\x05\x06" + QByteArray(18, '\0'),
        QByteArray("\x01\x02\xff\xff\x00") + "package bytes",
        QByteArray("\x01\x03\x07\x20\x0c") + "Tarnwick 2.0" + "package",
        QByteArray("\x01\x04\x30\x01\x00"),
        QByteArray("\x01\x01\x00\x00\x00") + "x",
    };
}
} // namespace

// A length-prefixed manifest, old file and frame, as fuzz_delta reads them.
QByteArray deltaInput(const QByteArray &manifest, const QByteArray &old, const QByteArray &frame)
{
    QByteArray input;
    // Lengths go in with the low byte first. The manifest gets two bytes, so it must stay below
    // 65536 bytes or its length is cut off.
    for (int i = 0; i < 2; ++i)
        input += char(manifest.size() >> (8 * i));
    input += manifest;
    // Four bytes here: an old file of 20000 bytes (0x4e20) is written as 20 4e 00 00. The frame
    // needs no length because it takes whatever is left.
    for (int i = 0; i < 4; ++i)
        input += char(old.size() >> (8 * i));
    return input + old + frame;
}

QList<QByteArray> deltas()
{
    const QByteArray old = ZipFixture::largeContent(20000, 11);
    QByteArray next = old;
    // This puts in eight bytes, so the content behind them recurs in the new file shifted by
    // eight.
    next.insert(5000, "a change");
    const QByteArray frame = DeltaFixture::patch(old, next);
    const QByteArray head = "tarnwick-delta\t1\nfrom\t1.9.0.004\nto\t2.0.0.001\n";
    // The patch line carries the digest of the old file, then the digest and size of the new one,
    // so it has to be built from the same old and next as the frame.
    const QByteArray manifest = head + "file\tREADME\t" + DeltaFixture::sha256Hex("r") + "\t1\n"
                                + "patch\tbin/a b.dll\t" + DeltaFixture::sha256Hex(old) + '\t'
                                + DeltaFixture::sha256Hex(next) + '\t' + QByteArray::number(next.size()) + '\n'
                                + "remove\tbin/old.dll\n";
    // Only the first input is consistent throughout. The second has no patch line for its frame,
    // the third brings an empty old file that does not match the manifest's digest, and the last
    // names a path that climbs out and cuts its frame in half.
    return {
        deltaInput(manifest, old, frame),
        deltaInput(head, old, frame),
        deltaInput(manifest, QByteArray(), DeltaFixture::patch(QByteArray(), "new")),
        deltaInput(head + "remove\tb\nremove\ta\n", "old", "\x28\xb5\x2f\xfd"),
        deltaInput(head + "patch\t../x\t" + QByteArray(64, 'a') + '\t' + QByteArray(64, 'b') + "\t1\n", old,
                   frame.left(frame.size() / 2)),
    };
}

// The first byte picks the pieces the stream is fed in and the room it inflates into.
QList<QByteArray> deflateStreams()
{
    using TestHelpers::rawDeflate;
    // The first four streams hold the same content, so they differ in how it is encoded and not in
    // what it inflates to.
    const QByteArray content = ZipFixture::largeContent(4000, 12);
    return {
        '\x00' + rawDeflate(content, 6),
        '\x06' + rawDeflate(content, 9, true),
        '\x0c' + rawDeflate(content, 0),
        '\x12' + rawDeflate(content, 1, false, 300),
        '\x03' + rawDeflate("window tab window tab tab window", 9),
        '\x18' + rawDeflate(QByteArray(), 6),
    };
}

int main(int argc, char **argv)
{
    // A wrong call exits with 2, which a script can tell from the 1 of a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QString out = QFile::decodeName(argv[1]);
    // Each folder is named after its target. The chain stops at the first failure, and the folders
    // written before it stay.
    const bool ok = writeSeeds(out + QStringLiteral("/fuzz_updateinfo"), answers())
                    && writeSeeds(out + QStringLiteral("/fuzz_packagefilename"), urls())
                    && writeSeeds(out + QStringLiteral("/fuzz_entryname"), entryNames())
                    && writeSeeds(out + QStringLiteral("/fuzz_package"), packages())
                    && writeSeeds(out + QStringLiteral("/fuzz_signature"), signatures())
                    && writeSeeds(out + QStringLiteral("/fuzz_delta"), deltas())
                    && writeSeeds(out + QStringLiteral("/fuzz_inflate"), deflateStreams());
    if (!ok)
        std::fprintf(stderr, "%s: cannot write the seeds\n", argv[0]);
    return ok ? 0 : 1;
}
