// Writes url_cases.json: each input with the href that node's URL (a WHATWG
// URL Standard parser) gives for it with no base, or null where it fails.
// Run once with `node url_cases.js` beside this file; the table is kept in the
// repository and read by url_test.cpp.
"use strict";
const fs = require("fs");
const path = require("path");

const inputs = [
  // around and inside the text
  "\u0000\u001f http://h/ \u001f", " \t\nhttp://h/\r\n", "ht\ttp://h\n/p\ra?q\t#f\n", "http://h/a\u000bb",
  "\u00a0http://h/",
  // backslashes
  "http:\\\\h\\p\\q?a\\b#c\\d", "http:/\\/h/", "sc:\\\\h\\p", "sc://h\\p", "http://h\\@x/",
  // scheme and host case
  "HTTP://EXAMPLE.COM/Path", "HtTpS://Ex.Org", "SC://HoSt/Path", "HTTP://127.0.0.1:8080/", "a+b-c.d://x",
  // no scheme, empty host
  "example", "", " ", "/path/only", "//h/p", "1http://h/", "http//h", ":x", "h:", "sc:", "ht tp://h/",
  "http://", "http:///x", "http:h/p", "http:/h", "https:h", "ws:h", "http://@/", "http://user@/",
  "http://:80/", "http://h:/", "sc://", "sc:///x", "sc://@/", "sc://:1/", "sc://u@", "http:", "http:/",
  // ports
  "http://h:0/", "http://h:80/", "http://h:080/", "http://h:00000000000000000080/", "http://h:65535/",
  "http://h:65536/", "http://h:99999/", "http://h:99999999999999999999/", "http://h:8a/", "http://h:-1/",
  "http://h: 80/", "http://h:1:2/", "https://h:443/", "https://h:80/", "ws://h:80/", "wss://h:443", "ftp://h:21/",
  "sc://h:80/", "sc://h:65536/", "http://h:8080?q", "http://h:8080#f", "http:\\\\h:81\\x", "http://[::1]:8080/",
  "git+ssh://git@h:p/x",
  // IPv4
  "http://0x7f.1/", "http://0X7F.0.0.1/", "http://0177.0.0.1/", "http://127.1/", "http://127.0.1/",
  "http://2130706433/", "http://1.2.3.256/", "http://1.2.3.4.5/", "http://0x100000000/", "http://4294967295/",
  "http://4294967296/", "http://1.2.3.4./", "http://1.2.3.4../", "http://1.2.3.09/", "http://0x/", "http://0x.0x.0/",
  "http://08/", "http://00/", "http://1.256.3/", "http://1.65536/", "http://1.2.65535/", "http://1.16777215/",
  "http://1.16777216/", "http://0xffffffff/", "http://256.1.1.1/", "http://1.2.3.4.example/", "http://example.1/",
  "http://1..2/", "http://.1/", "http://0xg/", "http://999999999999999999999/", "http://１２７.0.0.1/",
  "http://1.2.3.0x/", "sc://1.2.3.256/", "file://1.2.3.4/x", "http://00000000000000000000000000000001/",
  // IPv6
  "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", "http://[1:0:0:2:0:0:0:3]/", "http://[::]/", "http://[1::]/",
  "http://[::ffff:192.168.0.1]/", "http://[::127.0.0.1]/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8:9]/",
  "http://[1:2:3:4:5:6:7::]/", "http://[::1/", "http://::1]/", "http://[1:::2]/", "http://[1::2::3]/",
  "http://[:1]/", "http://[1:]/", "http://[g::1]/", "http://[::1.2.3]/", "http://[::1.2.3.4.5]/",
  "http://[::01.2.3.4]/", "http://[::1.2.3.256]/", "http://[::1.2.3.4x]/", "http://[1:2:3:4:5:6:1.2.3.4]/",
  "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[ABCD::EF]/", "http://[0:0:1:0:0:0:1:0]/", "http://[1:0:0:2::3]/",
  "http://[1:0:1:0:1:0:1:0]/", "http://[12345::]/", "http://[0001:02:003::]/", "sc://[::1]/", "sc://[::1/",
  "sc://[1::2::3]/", "http://[::1]x/", "http://[]/", "http://[::%31]/", "http://[::1]:/", "file://[::1]/x",
  // international domain names
  "http://bücher.example/", "http://BÜCHER.example/", "http://xn--bcher-kva.example/", "http://XN--BCHER-KVA.example/",
  "http://☃.net/", "http://faß.de/", "http://ΣΟΦΟΣ.gr/", "http://a\u200db.com/", "http://ｅｘａｍｐｌｅ.com/",
  "http://example。com/", "http://xn--/", "http://xn--a.com/", "http://xn--abc-.com/", "http://exa%41mple/",
  "http://%F0%9F%92%A9.com/", "http://%zz.com/", "http://\u05d0\u05d1.com/", "http://a--b.bücher/",
  "http://-x.bücher/", "http://x-.example/", "http://a--b.example/", "http://bücher.example./", "http://a..b/",
  "http://" + "a".repeat(70) + ".com/", "http://é.com/", "http://e\u0301.com/", "http://\u00ad.com/",
  "http://ex\u00adample/", "http://\u2163.example/", "sc://bücher/", "http://bücher:8080/", "file://bücher/x",
  "http://\ufffd/", "http://-bücher.de/", "http://bücher-.de/", "http://bü--cher.de/", "http://xn--zca.com/",
  "http://" + "ü".repeat(70) + ".de/", "http://xn--ls8h.la/", "http://xn--n3h.net/", "http://\u2488.com/",
  "http://a\u200cb.com/", "http://xn--bcher-kva-.de/", "http://ＢÜCHER。ＥＸＡＭＰＬＥ/", "http://-ü-.de/",
  "http://ü--.de/", "http://--ü.de/", "http://---ü.de/", "http://-\u0301x.de/", "http://\u0301-.de/",
  "http://\u0301ü.de/", "http://-ＡＢ.de/", "http://-\u05d0.com/", "http://ü-ü.de/", "http://xn--ü.de/",
  "http://ab--ü.de/", "http://a\u094d\u200d-.in/", "http://-a\u200d.de/", "http://ü~.de/", "http://ß'/",
  "http://ü;x=y/", "http://b\"bü/", "http://ü{}`+/", "http://xn--'-pfa/", "http://xn--08xn--Ａ/", "http://a%00ü/",
  "http://ü\u0000/", "http://ĸ'ü/",
  // symbols and emoji, which UTS #46 allows and IDNA2008 does not
  "http://\u2665.example/", "http://\u226e.example/", "http://\u2020.example/", "http://\u2027.example/",
  "http://\u{1f600}.example/", "http://a\u2603b.example/", "http://xn--g6h.example/", "http://XN--N3H.example/",
  "http://\u{1f468}\u200d\u{1f469}.example/", "http://\u2665\u0301.example/", "http://\u2603.\u2665/",
  // "<" and ">" with U+0338 are normalised into the allowed symbols U+226E and U+226F,
  // a soft hyphen between them or not; "=" likewise into U+2260
  "https://\u226e/x", "https://\u226f/x", "https://<\u0338/x", "https://>\u0338/x", "https://<\u00ad\u0338/x",
  "https://>\u00ad\u0338/x", "https://\u00ad<\u0338\u00ad/x", "https://%3C%CC%B8/x", "https://a<\u0338b.example/x",
  "https://=\u0338/x", "https://\u2260/x", "https://<\u0338.>\u0338/x", "https://<x\u0338/x", "https://<\u0301/x",
  "https://\u226e\u0338/x", "sc://<\u0338/x", "sc://\u226e/x",
  // percent-encoded hosts
  "http://%e2%98%83.example/", "http://%E2%99%A5/", "http://%f0%9f%98%80.example/", "http://%e2%98.example/",
  "http://%e2%80%8d.example/", "http://a%2Eb%E2%98%83/", "sc://%e2%98%83/",
  // hyphens: where they may stand with CheckHyphens off
  "http://-x-.example/", "http://ab--c.example/", "http://-\u2603.example/", "http://\u2603-.example/",
  "http://\u2603--x.example/", "http://ab--\u2603.example/", "http://--\u2603--.example/", "http://-.example/",
  "http://--.example/", "http://xn--n3h-.example/", "http://xn---n3h.example/", "http://xn--abc.example/",
  // forbidden host code points
  "http://exa mple/", "http://exa<mple/", "http://exa>mple/", "http://exa^mple/", "http://exa|mple/",
  "http://exa%mple/", "http://exa%25mple/", "http://exa%00mple/", "http://exa\u007fmple/", "http://exa%7fmple/",
  "http://exa]mple/", "http://exa[mple/", "http://exa%20mple/", "http://exa%2fmple/", "http://exa％mple/",
  "http://exa＜mple/", "http://exa\u0001mple/", "http://exa'mple/", "http://exa\"mple/", "http://exa{mple/",
  "http://exa`mple/", "http://exa*mple/", "sc://exa mple/", "sc://exa%mple/", "sc://exa\u00e9mple/",
  "sc://exa^mple/", "sc://exa<mple/", "sc://exa\"mple/", "sc://exa\u0001mple/", "sc://EXA%41mple/",
  // user information
  "http://us er:pa ss@h/", "http://a:b:c@h/", "http://@h/", "http://:@h/", "http://u@@h/", "http://u@v@h/",
  "http://ü:ß@h/", "http://u[]:p\"^|@h/", "http://user:@h/", "http://:pass@h/", "http://u;=:p/?#@h/",
  "http://u%40:p%3A@h/", "sc://u:p@h/", "http://u'<>`{}@h/", "http://u:p@h:99/p", "http://h@h:/",
  // paths
  "http://h/a b/\"q\"/<x>/[y]/{z}/`/^/|/é/%zz/%41", "http://h/a/./b/../c", "http://h/a/%2e/%2E%2e/c", "http://h/..",
  "http://h/a/..", "http://h/a/../", "http://h/.%2E/x", "http://h/%2e%2E/x", "http://h/./", "http://h/.",
  "http://h/a/.", "http://h//x", "http://h/a//b/..", "http://h/it's", "http://h/\u0000x", "http://h/\ud83d\ude00",
  "http://h/%", "http://h/%2", "http://h/a?b", "http://h/;a=b,c", "http://127.0.0.1/%zz/\u00e9 ^{|}#a#b",
  "http://127.0.0.1/it's\\x?q='a b\\", "sc:/a/../../b", "sc://h/a/../..", "sc://h/..", "sc://h/a/..", "sc:/..", "sc:///..", "sc://h//x", "sc:////x", "sc:/.//x",
  "sc:/..//x", "sc://h/a b", "sc://h/a\\b", "sc:a/../b", "http://h/a/b/../../../..", "http://h/\u007f",
  "http://h/\u0080", "http://h/~!$&()*+,;=:@-._",
  // queries
  "http://h/?ids[]=1", "http://h/?a b\"c'd<e>`{}", "sc://h/?a b\"c'd<e>`{}", "http://h/?é#é", "http://h/??",
  "http://h/?#", "http://h?", "http://h/?%zz&a=%20", "http://h/?\u0000", "sc:x?y z", "http://h/?a\\b",
  "http://h/?q=it's",
  // fragments
  "http://h/#/r[1]", "http://h/#a b\"c<d>`e{f}", "http://h/#é", "http://h/##", "http://h#", "sc:x#a b",
  "http://h/#\u0000", "http://h/#%zz", "http://h/#?q", "http://h/#a\\b",
  // file:
  "file:///C:/x", "file:C:/x", "file:/C|/x", "file://C|/x", "file://c:/x", "file:///C|/x/../../..",
  "file://localhost/x", "file://LOCALHOST/x", "file://localhost", "file://host/x", "file://HOST/x",
  "file://host/C:/x", "file:x", "file:/x", "file:\\\\server\\share", "file:///", "file:", "file:?q", "file:#f",
  "FILE:///x", "file:///c:/../..", "file:/../x", "file:///./x", "file:///C:", "file:///C:/..", "file://exa mple/",
  "file:///C:/a/../../b", "file:///a/C:/x", "file:////x", "file:///x y", "file:C|", "file:///C:x",
  "file:///CC:/x", "file://h:80/x", "file://u@h/x", "file://bücher.example/x", "file:...", "file:///%2e%2e/x",
  "file:c:\\x\\y",
  // other schemes
  "about:blank", "about:BLANK", "ABOUT:blank", "mailto:someone@example.com", "mailto:a b@c?subject=hi there",
  "MAILTO:Someone@Example.COM", "data:text/html,<b>x</b>", "data:,a b", "data:text/plain;base64,SGk=",
  "javascript:alert(1)", "JavaScript:void(0)", "javascript:alert('a b')", "javascript:%20x", "sc:é",
  "sc:%zz", "sc:\u0000x", "sc:x y z", "sc: x", "sc:x ", "sc:x \u0000", "blob:https://h/uuid", "urn:isbn:0451450523",
  "tel:+1-555", "ws://h", "wss://h/p", "ftp://u:p@h/f", "sc://h", "sc://h/p", "sc://u:p@h:1/p?q#f",
  "http://u:p@h:1/p?q#f", "view-source:http://h/", "kalo://localhost/index.html", "x-y.z+w:q",
];

const cases = inputs.map((input) => {
  try {
    return [input, new URL(input).href];
  } catch (e) {
    return [input, null];
  }
});
const seen = new Set();
for (const [input] of cases) {
  if (seen.has(input)) throw new Error("duplicate input " + JSON.stringify(input));
  seen.add(input);
}
const lines = cases.map((c) => "  " + JSON.stringify(c));
fs.writeFileSync(path.join(__dirname, "url_cases.json"), "[\n" + lines.join(",\n") + "\n]\n");
console.log(cases.length + " cases");
