// Translated runs: each program, run in a German locale, prints its help, banner, diagnostics
// and reports through the German catalogues compiled in this build tree.
//
// The built programs find the build tree's catalogues by themselves, from their own folder, as
// an installed program finds the installed ones; one test runs them with nothing but the
// locale's environment to show it. The table's runs also get a private mount namespace, in
// which an empty folder hides the machine's own catalogues in the C library's folder, so that
// the C library's texts (strerror, getopt) stay English whatever this machine has installed
// and the expected output is the same everywhere. (A build with an absolute LOCALEDIR looks
// there alone, so the namespace binds the built catalogues over it as well.) The German locale
// itself is made by the build with localedef into a LOCPATH folder of the build tree. Each run
// of the table also gets a private IPC namespace holding one segment, one semaphore array and
// one message queue, each with identifier 0, created by root with mode 0600.
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

#include "harness/private.h"
#include "harness/run.h"

namespace {

using harness::show;
using harness::Stdout;

using harness::child_setup_failed;

// Where the C library looks for the catalogues of its own texts.
constexpr char system_catalogues[] = "/usr/share/locale";

// Runs in the child before exec.
void german_world() {
    // A new IPC namespace starts out empty and numbers its objects from 0, so this has to come
    // before the three get calls below; in the machine's own namespace they would leave objects
    // behind and could return other identifiers. On Linux this call needs CAP_SYS_ADMIN.
    if (unshare(CLONE_NEWIPC) != 0) child_setup_failed("unshare(CLONE_NEWIPC)");
    // Two slots are enough for both binds below; `count` says how many were filled, which ranges
    // from none to both.
    harness::Bind mounts[2];
    size_t count = 0;
    // A machine without this folder has no catalogues to hide and no place to mount over, so the
    // slot is then left unused. The null source asks for the empty folder, where the bind below
    // names a real one.
    if (access(system_catalogues, F_OK) == 0) mounts[count++] = {nullptr, system_catalogues};
    // The macro is a string literal and is empty unless the build looks in one absolute folder.
    // Going through a string_view lets the literal be tested at run time without a preprocessor
    // condition.
    constexpr std::string_view fixed = MARL_FIXED_LOCALEDIR;
    if (!fixed.empty()) mounts[count++] = {MARL_LOCALE_BUILD_DIR, MARL_FIXED_LOCALEDIR};
    // The span is cut to `count`, so an unfilled slot does not reach the mount code.
    harness::private_mounts(std::span(mounts, count));
    // Comparing with 0 catches the failure value -1 and also an object that got another
    // identifier; either would make the expected tables wrong, since they show and address
    // identifier 0. IPC_PRIVATE is key 0, printed as 0x00000000. The size of 4096 is what the
    // listing gives as bytes, and the `-u` row expects it to take one page.
    if (shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600) != 0) child_setup_failed("shmget");
    // One semaphore, left at its initial value: the `-s -i 0` row expects nsems 1 and a single
    // line for semnum 0 with value 0.
    if (semget(IPC_PRIVATE, 1, IPC_CREAT | 0600) != 0) child_setup_failed("semget");
    // The queue gets no message, so the expected reports show zero bytes, zero messages and unset
    // send and receive times.
    if (msgget(IPC_PRIVATE, IPC_CREAT | 0600) != 0) child_setup_failed("msgget");
}

// In an expected text, stands for any run of characters within one line: the dates, process
// ids and kernel limits that differ from run to run and machine to machine.
constexpr std::string_view any = "<*>";

// One run and what it must give: the first three fields are the input and the others the expected
// outcome, apart from `out_mode`, which says where standard output goes. The rows are
// brace-initialised by position, so a new field belongs at the end with a default, or every row
// has to change.
struct Case {
    // Serves three times: to find the built binary, as the argv[0] the program sees, and as the
    // start of the test's name.
    const char *program;
    std::vector<std::string> args;
    // A std::string and not a C string, because some rows feed zero bytes. Such a value must be
    // built with its length, as in `std::string("\0-", 2)`; from the bare literal it would stop at
    // the first zero byte and be empty.
    std::string stdin_bytes;
    int status;
    std::string out; // exactly, apart from `any`
    // Compared byte for byte: `any` has no special meaning here, so a diagnostic that varies
    // between runs cannot be expected with a wildcard.
    std::string err;
    // With dev_full the write is meant to fail with "No space left on device". Those rows expect
    // an empty `out`, the write error on standard error and status 1.
    Stdout out_mode = Stdout::capture;
};

// Whether `text` is `pattern` with every `any` standing for a run of bytes within one line.
bool matches(std::string_view text, std::string_view pattern) {
    // Works by recursion, one wildcard at a time: check the literal text before the first marker,
    // drop both, then try the rest of the pattern at each possible end of the run. For
    // "cpid=42\tnattch=0" against "cpid=<*>\tnattch=0", `wild` is 5; runs of 0 and 1 leave
    // "42\t..." and "2\t...", which fail, and a run of 2 leaves "\tnattch=0", which is equal.
    size_t wild = pattern.find(any);
    // The recursion ends here: without a marker the whole remaining text has to be equal, so
    // trailing output that the pattern does not mention is a mismatch.
    if (wild == pattern.npos) return text == pattern;
    // A text shorter than `wild` gives a shorter substr and so compares unequal. Past this line
    // the text has at least `wild` bytes, which remove_prefix below requires.
    if (text.substr(0, wild) != pattern.substr(0, wild)) return false;
    text.remove_prefix(wild);
    pattern.remove_prefix(wild + any.size());
    // Try every length of the run, up to the end of its line.
    for (size_t run = 0;; ++run) {
        // Tried before the end test below, so a run of length 0 counts and so does one that
        // reaches right up to the newline. A wrong length usually fails at the first literal bytes
        // of the next call, which keeps patterns with many markers, such as the limits report,
        // cheap.
        if (matches(text.substr(run), pattern)) return true;
        // The size is tested first because `text[run]` would be out of range at the end of the
        // text. A newline ends the search without becoming part of a run, so a marker cannot
        // swallow a following line and hide an extra or missing one.
        if (run == text.size() || text[run] == '\n') return false;
    }
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it a failing parameter would be printed as raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.program << " " << testing::PrintToString(c.args);
}

// Expected byte for byte, including column breaks and the German quotation marks in UTF-8, so a
// change to the help text or its translation has to be made here too. Both the table and the run
// without namespaces use it.
const std::string hashvet_help =
    "Aufruf: hashvet [OPTION] [DATEI]...\n"
    "  oder: hashvet [OPTION] --check [DATEI]\n"
    "MD5-Prüfsummen ausgeben oder überprüfen.\n"
    "Ohne DATEI oder wenn DATEI - ist, wird die Standardeingabe gelesen.\n"
    "\n"
    "      --audit=LISTE       jede DATEI wie mit -r durchlaufen und ihre Dateien mit\n"
    "                            LISTE vergleichen: OK, FEHLGESCHLAGEN, NEU, FEHLT\n"
    "                            oder VERSCHOBEN\n"
    "      --update            mit --audit die Zeilen der NEUEN Dateien an LISTE\n"
    "                            anhängen\n"
    "  -b, --binary            im Binärmodus lesen (Vorgabe unter DOS/Windows)\n"
    "  -c, --check             MD5-Summen mit der angegebenen Liste vergleichen\n"
    "      --files0-from=D     NUL-getrennte Dateinamen aus D lesen (- für stdin)\n"
    "  -r, --recursive         die Summen aller regulären Dateien unter jedem\n"
    "                            Verzeichnis DATEI berechnen\n"
    "      --shard=K/N         nur die Dateien nehmen, deren Name in Teil K von N\n"
    "                            fällt (1 <= K <= N): N Läufe decken jede Datei\n"
    "                            genau einmal ab\n"
    "  -t, --text              im Textmodus lesen (Vorgabe)\n"
    "      --progress          Fortschritt zeigen, wenn stderr ein Terminal ist\n"
    "      --tag               Zeilen im BSD-Stil schreiben: MD5 (NAME) = SUMME\n"
    "  -z, --zero              Zeilen mit einem Nullbyte statt eines Zeilenumbruchs\n"
    "                            beenden und Namen nicht maskieren; mit --check die\n"
    "                            Liste ebenso lesen\n"
    "\n"
    "Die folgenden drei Optionen sind nur mit --recursive oder --audit nützlich:\n"
    "      --exclude=MUSTER    Dateien und Verzeichnisse auslassen, deren Name\n"
    "                            (oder, wenn MUSTER ein / enthält, deren Pfad unter\n"
    "                            DATEI) auf MUSTER passt\n"
    "  -L, --follow            auch symbolischen Verknüpfungen unter DATEI folgen\n"
    "  -x, --one-file-system   kein Verzeichnis auf einem anderen Dateisystem als\n"
    "                            dem von DATEI betreten\n"
    "\n"
    "Die folgenden fünf Optionen sind nur beim Überprüfen von Prüfsummen nützlich:\n"
    "      --ignore-missing    aufgeführte Dateien, die nicht existieren, übergehen\n"
    "      --quiet             keine OK-Zeile für passende Dateien ausgeben\n"
    "      --status            nichts ausgeben, der Rückgabewert zeigt den Erfolg\n"
    "      --strict            fehlschlagen, wenn eine Zeile falsch formatiert ist\n"
    "  -w, --warn              vor falsch formatierten MD5-Prüfsummenzeilen warnen\n"
    "\n"
    "      --help              diese Hilfe anzeigen und beenden\n"
    "      --version           Versionsinformation anzeigen und beenden\n"
    "\n"
    "Die Summen werden wie in RFC 1321 beschrieben berechnet. Beim Überprüfen sollte\n"
    "die Eingabe eine frühere Ausgabe dieses Programms sein. Standardmäßig wird für\n"
    "jede DATEI eine Zeile mit der Prüfsumme, einem Zeichen für die Art („*“ für\n"
    "binär, „ “ für Text) und dem Namen ausgegeben.\n"
    "\n"
    "Fehler bitte an <marl-bugs@example.org> melden.\n";

// The part that the banners of hashvet and unlink share; each puts its own name and version line
// in front. These namespace-scope strings are initialised in the order they are written, so a
// string built from another one must stand below it.
const std::string banner_tail =
    "Geschrieben von Ada Marlowe.\n"
    "\n"
    "Copyright (C) 2026 Die Marl-Entwickler.\n"
    "Dies ist freie Software: Sie dürfen sie kopieren, ändern und weitergeben.\n"
    "Es kommt ohne jede Gewährleistung, soweit das Gesetz es zulässt.\n";

// Follows the message of a usage error on standard error; the rows for errors met while reading
// input or writing output do not have it.
const std::string hashvet_hint = "„hashvet --help“ liefert weitere Informationen.\n";
const std::string unlink_hint = "„unlink --help“ liefert weitere Informationen.\n";

// The two empty lines before the last line are part of the expected output, not a slip in the
// layout.
const std::string unlink_help = "Aufruf: unlink [OPTION]... DATEI\n"
                                "Den Verzeichniseintrag DATEI mit dem Systemaufruf unlink "
                                "entfernen.\n"
                                "\n"
                                "      --help            diese Hilfe anzeigen und beenden\n"
                                "      --version         Versionsinformation anzeigen und "
                                "beenden\n"
                                "\n"
                                "\n"
                                "Fehler bitte an <marl-bugs@example.org> melden.\n";

// The MD5 sum of no bytes at all. /dev/null reads as empty, so a list line pairing the two is
// expected to give OK without the test having to create a file.
const std::string empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";
// Has the 32 hexadecimal digits of a sum, so its line is accepted as well formed, but it is not
// the sum of /dev/null: it yields a mismatch where "junk" yields a format complaint.
const std::string wrong_md5 = "00000000000000000000000000000000";

// Expected on standard output although the status is 1, unlike the usage errors of hashvet and
// unlink. For an unknown kind the complaint follows it on the same stream.
const std::string ipcpurge_usage = "Aufruf: ipcpurge {shm | msg | sem} ID ...\n";

// The space before the first newline is expected output. An invalid option gives this text on
// standard output with status 0, while getopt's own message goes to standard error.
const std::string ipcview_usage = "Aufruf: ipcview -asmq -tclup \n"
                                  "\tipcview [-s -m -q] -i ID\n"
                                  "\tipcview -h für Hilfe.\n";

// The adjacent literals are joined first and the usage text is appended to the result, so
// `ipcview_usage` has to be defined above. `-h` and `--help` must both print this.
const std::string ipcview_help =
    "ipcview gibt Auskunft über die IPC-Einrichtungen, auf die Sie Lesezugriff haben.\n"
    "Angabe der Ressourcen:\n\t-m : gemeinsamer Speicher\n\t-q : Nachrichten\n"
    "\t-s : Semaphoren\n\t-a : alle (Vorgabe)\n"
    "Ausgabeformat:\n\t-t : Zeiten\n\t-p : PIDs\n\t-c : Erzeuger\n"
    "\t-l : Grenzen\n\t-u : Übersicht\n"
    "\t-J, --json : ein JSON-Dokument, für Skripte\n"
    "-i ID [-s -q -m] : Einzelheiten zur Ressource mit der Kennung ID\n" +
    ipcview_usage;

const std::string hashvet_banner = "hashvet (Marl quillkit) 2.0\n" + banner_tail;
const std::string unlink_banner = "unlink (treekit) 4.1\n" + banner_tail;

// Each row runs in its own child with fresh namespaces, so ipcpurge may remove identifier 0 in one
// row and ipcview still find it in a later one. The counts in the check reports follow from the
// input. With `-c -w` there are four lines: a match, a mismatch, "junk" and a file that does not
// exist. "junk" is not counted, which leaves 3 listed files, 1 of them unreadable; the 2 that were
// read gave sums, of which 1 is wrong. Hence "1 von 3" and "1 von 2".
const Case cases[] = {
    // hashvet: help, banner, the usage errors, the check reports, a lost write.
    {"hashvet", {"--help"}, "", 0, hashvet_help, ""},
    {"hashvet", {"--version"}, "", 0, hashvet_banner, ""},
    {"hashvet",
     {"--files0-from=-"},
     std::string("\0-", 2),
     1,
     "",
     "hashvet: Standardeingabe: 1: ungültiger Dateiname der Länge null\n"
     "hashvet: Standardeingabe: 2: kein Dateiname „-“ erlaubt, wenn die Dateinamen von der "
     "Standardeingabe gelesen werden\n"},
    {"hashvet",
     {"--shard=0/2"},
     "",
     1,
     "",
     "hashvet: --shard verlangt K/N mit 1 <= K <= N <= 4294967295, nicht „0/2“\n" + hashvet_hint},
    {"hashvet",
     {"--audit=SUMS", "--update", "--shard=1/2", "d"},
     "",
     1,
     "",
     "hashvet: die Optionen --update und --shard schließen einander aus\n" + hashvet_hint},
    {"hashvet",
     {"--string", "a", "--check"},
     "",
     1,
     "",
     "hashvet: die Optionen --string und --check schließen einander aus\n" + hashvet_hint},
    {"hashvet",
     {"-b", "-c"},
     "",
     1,
     "",
     "hashvet: die Optionen --binary und --text sind beim Überprüfen von Prüfsummen "
     "bedeutungslos\n" +
         hashvet_hint},
    {"hashvet",
     {"--status"},
     "",
     1,
     "",
     "hashvet: die Option --status ist nur beim Überprüfen von Prüfsummen sinnvoll\n" +
         hashvet_hint},
    {"hashvet",
     {"-w"},
     "",
     1,
     "",
     "hashvet: die Option --warn ist nur beim Überprüfen von Prüfsummen sinnvoll\n" + hashvet_hint},
    {"hashvet",
     {"--quiet"},
     "",
     1,
     "",
     "hashvet: die Option --quiet ist nur beim Überprüfen von Prüfsummen sinnvoll\n" +
         hashvet_hint},
    {"hashvet",
     {"--ignore-missing"},
     "",
     1,
     "",
     "hashvet: die Option --ignore-missing ist nur beim Überprüfen von Prüfsummen sinnvoll\n" +
         hashvet_hint},
    {"hashvet",
     {"--strict"},
     "",
     1,
     "",
     "hashvet: die Option --strict ist nur beim Überprüfen von Prüfsummen sinnvoll\n" +
         hashvet_hint},
    {"hashvet",
     {"--tag", "-c"},
     "",
     1,
     "",
     "hashvet: die Option --tag ist beim Überprüfen von Prüfsummen bedeutungslos\n" + hashvet_hint},
    {"hashvet",
     {"--tag", "-t"},
     "",
     1,
     "",
     "hashvet: die Optionen --tag und --text schließen einander aus\n" + hashvet_hint},
    // The result lines ended by zero bytes, and a list none of whose files exist.
    {"hashvet",
     {"-c", "-z"},
     empty_md5 + "  /dev/null" + std::string(1, '\0') + wrong_md5 + "  /dev/null" +
         std::string(1, '\0') + empty_md5 + "  /nonexistent-marl/x",
     1,
     "/dev/null: OK" + std::string(1, '\0') + "/dev/null: FEHLGESCHLAGEN" + std::string(1, '\0') +
         "/nonexistent-marl/x: Öffnen oder Lesen FEHLGESCHLAGEN" + std::string(1, '\0'),
     "hashvet: /nonexistent-marl/x: No such file or directory\n"
     "hashvet: WARNUNG: 1 von 3 aufgeführten Dateien nicht lesbar\n\n"
     "hashvet: WARNUNG: bei 1 von 2 berechneten Prüfsummen KEINE Übereinstimmung\n"},
    {"hashvet",
     {"-c", "--ignore-missing"},
     empty_md5 + "  /nonexistent-marl/x\n",
     1,
     "",
     "hashvet: Standardeingabe: keine Datei wurde überprüft\n"},
    {"hashvet",
     {"--string", "a", "x"},
     "",
     1,
     "",
     "hashvet: mit --string dürfen keine Dateien angegeben werden\n" + hashvet_hint},
    {"hashvet",
     {"-c", "x", "y"},
     "",
     1,
     "",
     "hashvet: mit --check darf nur ein Argument angegeben werden\n" + hashvet_hint},
    {"hashvet", {"--bogus"}, "", 1, "", "hashvet: unrecognized option '--bogus'\n" + hashvet_hint},
    {"hashvet",
     {"-c", "-w"},
     empty_md5 + "  /dev/null\n" + wrong_md5 + "  /dev/null\njunk\n" + empty_md5 +
         "  /nonexistent-marl/x\n",
     1,
     "/dev/null: OK\n/dev/null: FEHLGESCHLAGEN\n"
     "/nonexistent-marl/x: Öffnen oder Lesen FEHLGESCHLAGEN\n",
     "hashvet: Standardeingabe: 3: falsch formatierte MD5-Prüfsummenzeile\n"
     "hashvet: /nonexistent-marl/x: No such file or directory\n"
     "hashvet: WARNUNG: 1 von 3 aufgeführten Dateien nicht lesbar\n\n"
     "hashvet: WARNUNG: bei 1 von 2 berechneten Prüfsummen KEINE Übereinstimmung\n"},
    // The singular words.
    {"hashvet",
     {"-c"},
     wrong_md5 + "  /nonexistent-marl/x\n",
     1,
     "/nonexistent-marl/x: Öffnen oder Lesen FEHLGESCHLAGEN\n",
     "hashvet: /nonexistent-marl/x: No such file or directory\n"
     "hashvet: WARNUNG: 1 von 1 aufgeführten Datei nicht lesbar\n\n"},
    {"hashvet",
     {"-c"},
     wrong_md5 + "  /dev/null\n",
     1,
     "/dev/null: FEHLGESCHLAGEN\n",
     "hashvet: WARNUNG: bei 1 von 1 berechneten Prüfsumme KEINE Übereinstimmung\n"},
    {"hashvet",
     {"-c"},
     "junk\n",
     1,
     "",
     "hashvet: Standardeingabe: keine korrekt formatierten MD5-Prüfsummenzeilen gefunden\n"},
    {"hashvet",
     {"--string", "a"},
     "",
     1,
     "",
     "hashvet: Schreibfehler: No space left on device\n",
     Stdout::dev_full},

    // unlink: help, banner, usage errors, the quoted name of a failed removal (German marks;
    // the closing mark inside the name escaped, the apostrophe not), a lost write.
    {"unlink", {"--help"}, "", 0, unlink_help, ""},
    {"unlink", {"--version"}, "", 0, unlink_banner, ""},
    {"unlink", {}, "", 1, "", "unlink: zu wenige Argumente\n" + unlink_hint},
    {"unlink", {"a", "b"}, "", 1, "", "unlink: zu viele Argumente\n" + unlink_hint},
    {"unlink", {"--bogus"}, "", 1, "", "unlink: unrecognized option '--bogus'\n" + unlink_hint},
    {"unlink",
     {"/nonexistent-marl/a“b'c"},
     "",
     1,
     "",
     "unlink: Entfernen von „/nonexistent-marl/a\\“b'c“: No such file or directory\n"},
    {"unlink",
     {"--version"},
     "",
     1,
     "",
     "unlink: Schreibfehler: No space left on device\n",
     Stdout::dev_full},

    // ipcpurge: usage, an unknown kind, bad and refused identifiers, success for each kind.
    {"ipcpurge", {}, "", 1, ipcpurge_usage, ""},
    {"ipcpurge", {"foo", "0"}, "", 1, ipcpurge_usage + "unbekannte Ressourcenart: foo\n", ""},
    {"ipcpurge",
     {"shm", "0", "x", "5"},
     "",
     1,
     "ungültige ID: x\nID 5 kann nicht entfernt werden (Invalid argument)\n",
     ""},
    {"ipcpurge", {"shm", "0"}, "", 0, "Ressource(n) gelöscht\n", ""},
    {"ipcpurge", {"sem", "0"}, "", 0, "Ressource(n) gelöscht\n", ""},
    {"ipcpurge", {"msg", "0"}, "", 0, "Ressource(n) gelöscht\n", ""},

    // ipcview: help and usage, every title, header, label and status line of the three
    // reports, "Not set", and the detail views.
    {"ipcview", {"-h"}, "", 0, ipcview_help, ""},
    {"ipcview", {"--help"}, "", 0, ipcview_help, ""},
    {"ipcview", {"-y"}, "", 0, ipcview_usage, "ipcview: invalid option -- 'y'\n"},
    {"ipcview",
     {},
     "",
     0,
     "\n------ Gemeinsame Speichersegmente --------\n"
     "Schlüssel  shmid      Besitzer   Rechte     Bytes      nattch     Status      \n"
     "0x00000000 0          root      600        4096       0                       \n"
     "\n------ Semaphorenfelder --------\n"
     "Schlüssel  semid      Besitzer   Rechte     nsems      Status      \n"
     "0x00000000 0          root      600        1         \n"
     "\n------ Nachrichtenwarteschlangen --------\n"
     "Schlüssel  msqid      Besitzer   Rechte     Bytes-belegt Nachrichten \n"
     "0x00000000 0          root       600        0            0           \n\n",
     ""},
    {"ipcview",
     {"-c"},
     "",
     0,
     "\n------ Erzeuger/Besitzer gemeinsamer Speichersegmente --------\n"
     "shmid      Rechte     cuid       cgid       uid        gid       \n"
     "0          600        root       root       root       root      \n"
     "\n------ Erzeuger/Besitzer der Semaphorenfelder --------\n"
     "semid      Rechte     cuid       cgid       uid        gid       \n"
     "0          600        root       root       root       root      \n"
     "\n------ Nachrichtenwarteschlangen: Erzeuger/Besitzer --------\n"
     "msqid      Rechte     cuid       cgid       uid        gid       \n"
     "0          600        root       root       root       root      \n\n",
     ""},
    {"ipcview",
     {"-u"},
     "",
     0,
     "\n------ Status des gemeinsamen Speichers --------\n"
     "belegte Segmente 1\n"
     "Seiten belegt      1\n"
     "Seiten im Speicher 0\n"
     "Seiten ausgelagert 0\n"
     "Auslagerung: 0 Versuche\t 0 Erfolge\n"
     "\n------ Status der Semaphoren --------\n"
     "benutzte Felder = 1\n"
     "belegte Semaphoren = 1\n"
     "\n------ Nachrichten: Status --------\n"
     "belegte Warteschlangen = 1\n"
     "benutzte Kopfdaten = 0\n"
     "benutzter Platz = 0 Byte\n\n",
     ""},
    {"ipcview",
     {"-l"},
     "",
     0,
     "\n------ Grenzen des gemeinsamen Speichers --------\n"
     "maximale Anzahl der Segmente = <*>\n"
     "maximale Segmentgröße (kByte) = <*>\n"
     "maximaler gemeinsamer Speicher insgesamt (kByte) = <*>\n"
     "minimale Segmentgröße (Byte) = <*>\n"
     "\n------ Grenzen der Semaphoren --------\n"
     "maximale Anzahl der Felder = <*>\n"
     "maximale Semaphoren pro Feld = <*>\n"
     "maximale Semaphoren systemweit = <*>\n"
     "maximale Operationen pro semop-Aufruf = <*>\n"
     "maximaler Semaphorwert = <*>\n"
     "\n------ Nachrichten: Grenzen --------\n"
     "maximale Warteschlangen systemweit = <*>\n"
     "maximale Nachrichtengröße (Byte) = <*>\n"
     "vorgegebene maximale Warteschlangengröße (Byte) = <*>\n\n",
     ""},
    {"ipcview",
     {"-t"},
     "",
     0,
     "\n------ Anhänge-/Ablöse-/Änderungszeiten gemeinsamer Speichersegmente --------\n"
     "shmid      Besitzer   angehängt            abgelöst             geändert           \n"
     "0          root        Nicht gesetzt        Nicht gesetzt       <*>\n"
     "\n------ Operations-/Änderungszeiten der Semaphorenfelder --------\n"
     "semid    Besitzer   letzte Operation           letzte Änderung          \n"
     "0        root        Nicht gesetzt              <*>\n"
     "\n------ Sende-/Empfangs-/Änderungszeiten der Nachrichtenwarteschlangen --------\n"
     "msqid    Besitzer   gesendet             empfangen            geändert           \n"
     "0        root       Nicht gesetzt        Nicht gesetzt       <*>\n\n",
     ""},
    {"ipcview",
     {"-p", "-m"},
     "",
     0,
     "\n------ Erzeuger/letzte Operation gemeinsamer Speichersegmente --------\n"
     "shmid      Besitzer   cpid       lpid      \n"
     "0          root       <*>\n\n",
     ""},
    {"ipcview",
     {"-p", "-q"},
     "",
     0,
     "\n------ PIDs der Nachrichtenwarteschlangen --------\n"
     "msqid      Besitzer   lspid      lrpid     \n"
     "0        root            0         0\n\n",
     ""},
    {"ipcview",
     {"-m", "-i", "0"},
     "",
     0,
     "\nGemeinsames Speichersegment shmid=0\n"
     "uid=0\tgid=0\tcuid=0\tcgid=0\n"
     "Modus=0600\tZugriffsrechte=0600\n"
     "Bytes=4096\tlpid=0\tcpid=<*>\tnattch=0\n"
     "Anhängezeit=Nicht gesetzt             \n"
     "Ablösezeit=Nicht gesetzt             \n"
     "Änderungszeit=<*>\n\n",
     ""},
    {"ipcview",
     {"-s", "-i", "0"},
     "",
     0,
     "\nSemaphorenfeld semid=0\n"
     "uid=0\t gid=0\t cuid=0\t cgid=0\n"
     "Modus=0600, Zugriffsrechte=0600\n"
     "nsems = 1\n"
     "letzte Operation = Nicht gesetzt             \n"
     "letzte Änderung = <*>\n"
     "semnum     Wert       ncount     zcount     pid       \n"
     "0          0          0          0          0         \n\n",
     ""},
    {"ipcview",
     {"-q", "-i", "0"},
     "",
     0,
     "\nNachrichtenwarteschlange msqid=0\n"
     "uid=0\tgid=0\tcuid=0\tcgid=0\tModus=0600\n"
     "cbytes=0\tqbytes=<*>\tqnum=0\tlspid=0\tlrpid=0\n"
     "Sendezeit=Nicht gesetzt             \n"
     "Empfangszeit=Nicht gesetzt             \n"
     "Änderungszeit=<*>\n\n",
     ""},
    {"ipcview",
     {"-m"},
     "",
     1,
     "",
     "ipcview: Schreibfehler: No space left on device\n",
     Stdout::dev_full},
};

// Runs case `c` in the German locale, with `setup` in the child before exec.
harness::Result run_in_german(const Case &c, std::function<void()> setup) {
    harness::Run request;
    request.program = harness::bin(c.program);
    // The bare name, not the path of the binary: getopt starts its messages with argv[0], and the
    // rows expect "hashvet: unrecognized option" whatever the build folder is.
    request.argv0 = c.program;
    request.args = c.args;
    request.stdin_bytes = c.stdin_bytes;
    request.out = c.out_mode;
    // LC_ALL outranks LANG and the single LC_ variables, and LOCPATH makes glibc load the locale
    // from the build's folder, so the machine need not have a German locale installed.
    request.env = {"LC_ALL=de_DE.UTF-8", "LOCPATH=" MARL_LOCPATH, "PATH=/usr/bin:/bin"};
    // May be empty: the run without namespaces passes nullptr, which becomes a std::function with
    // nothing to call.
    request.child_setup = std::move(setup);
    return harness::run(request);
}

// Uses EXPECT and not ASSERT throughout, so one failing run reports both streams and the status
// together, and a loop over several cases goes on to the next one.
void expect_case(const Case &c, const harness::Result &r) {
    // Names the command in each message; in the test that loops over its own rows, the test name
    // alone would not tell which one failed.
    std::string what = std::string(c.program) + " " + testing::PrintToString(c.args);
    EXPECT_TRUE(matches(r.out, c.out)) << what << ": standard output came\n"
                                       << r.out << "wanted\n"
                                       << c.out;
    // Both sides go through `show`, while standard output above is printed raw so that its tables
    // stay readable over several lines.
    EXPECT_EQ(r.err, c.err) << what << ": came " << show(r.err) << ", wanted " << show(c.err);
    EXPECT_EQ(r.status, c.status) << what;
}

bool german_locale_made() {
    // Looks for one of the files localedef writes into a compiled locale and not just for the
    // folder, so a folder left empty does not count as a locale.
    return std::filesystem::exists(MARL_LOCPATH "/de_DE.UTF-8/LC_CTYPE");
}

// Put together from adjacent literals at compile time, so MARL_LOCPATH has to expand to a string
// literal.
constexpr char no_locale[] = "the German locale was not made in " MARL_LOCPATH
                             ": localedef and Debian's locales package are needed";

// Holds no state and no set-up; it only ties the suite to its parameter type. What a row needs is
// prepared in its child process.
class Translated : public testing::TestWithParam<Case> {};

TEST_P(Translated, SpeaksGerman) {
    const Case &c = GetParam();
    // Without the locale a program would stay in the C locale and print English, and every row
    // would fail with a long difference that hides the cause. The assertion ends the test before
    // anything is run.
    ASSERT_TRUE(german_locale_made()) << no_locale;
    // `german_world` is handed over, not called here: it must run in the child, since unsharing in
    // this process would move the test program itself into the new namespaces.
    expect_case(c, run_in_german(c, german_world));
}

// With nothing but the locale's environment, no namespace and no mount, the programs in the
// build tree speak German: they find the catalogues built beside them. The help and version
// texts hold none of the C library's texts, which come from this machine here.
TEST(TranslatedFromTheBuildTree, NeedsNoSetUp) {
    // With an absolute folder the programs would need the bind mount that this test does without,
    // so it is skipped and not failed; the table's runs still cover such a build.
    if (!std::string_view(MARL_FIXED_LOCALEDIR).empty())
        GTEST_SKIP() << "this build looks for its catalogues in " MARL_FIXED_LOCALEDIR " alone";
    ASSERT_TRUE(german_locale_made()) << no_locale;
    // Only rows whose output depends on neither IPC objects nor the C library's messages belong
    // here, because nothing shields these runs from the machine. ipcpurge is represented by its
    // usage text, hence the status 1 in that row.
    const Case plain[] = {
        {"hashvet", {"--help"}, "", 0, hashvet_help, ""},
        {"hashvet", {"--version"}, "", 0, hashvet_banner, ""},
        {"unlink", {"--help"}, "", 0, unlink_help, ""},
        {"unlink", {"--version"}, "", 0, unlink_banner, ""},
        {"ipcview", {"--help"}, "", 0, ipcview_help, ""},
        {"ipcpurge", {}, "", 1, ipcpurge_usage, ""},
    };
    // The null setup leaves the child in the machine's own namespaces, which is the point of this
    // test.
    for (const Case &c : plain) expect_case(c, run_in_german(c, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Programs, Translated, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) {
                             // GoogleTest requires unique names made of letters, digits and
                             // underscores; the program name alone would repeat, so the index is
                             // added. It counts over the whole table and not per program: the 24
                             // hashvet rows are hashvet0 to hashvet23 and the first unlink row is
                             // unlink24. Inserting a row therefore renames all the tests after it,
                             // which matters to filters that pick them by name.
                             return std::string(info.param.program) + std::to_string(info.index);
                         });

} // namespace
