"""Names the module must take without a fault: file names that are not
UTF-8 (stored by the tool, read back, opened again), names with a NUL
byte, and index locations that hold a password."""

import os
import tempfile
import unittest
from pathlib import Path

import numpy as np

import sonmark
from signals import melody, write_wav
from tool import run_tool

RATE = 8000


class NonUtf8NamesTest(unittest.TestCase):
    """A track whose file name is not UTF-8, indexed by the tool."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        root = os.fsencode(cls.dir.name)
        cls.track = melody(15, 5)
        cls.name = os.path.join(root, b"caf\xe9 \xff.wav")  # Latin-1 and a byte no encoding has
        write_wav(cls.name, cls.track)
        cls.plain = os.path.join(root, b"plain.wav")
        write_wav(cls.plain, cls.track)
        cls.db = os.path.join(root, b"refs.db")
        run_tool("index", "add", "--db", cls.db, cls.name)

    def test_paths_come_back_as_os_fsdecode_makes_them(self):
        with sonmark.Index(self.db) as index:
            track, = index.tracks()
            match = index.identify(self.track[RATE:6 * RATE].copy())
            event = next(iter(index.monitor(self.name)))
        for path in (track.path, match.path, event.path):
            self.assertEqual(path, os.fsdecode(self.name))
            self.assertEqual(os.fsencode(path), self.name)

    def test_every_spelling_of_the_name_opens_the_file(self):
        expected = sonmark.fingerprint_file(self.plain)
        for n, spelling in enumerate((self.name, os.fsdecode(self.name), Path(os.fsdecode(self.name)))):
            with self.subTest(type=type(spelling).__name__):
                self.assertTrue(np.array_equal(sonmark.fingerprint_file(spelling), expected))
                with sonmark.Index(self.db) as index:
                    self.assertEqual(index.identify(spelling).path, os.fsdecode(self.name))
                with sonmark.Index(self.db + b"%d" % n, create=True) as made:
                    self.assertEqual(made.add(spelling)[0].status, "added")
                    self.assertEqual([t.path for t in made.tracks()], [os.fsdecode(self.name)])
                    self.assertEqual(made.remove(spelling), 1)

    def test_a_missing_file_so_named_is_an_audio_error_that_names_it(self):
        # The bytes that are not UTF-8 show as backslash escapes.
        with self.assertRaisesRegex(sonmark.AudioError, r"caf\\xe9 \\xff\.wav\.missing"):
            sonmark.fingerprint_file(self.name + b".missing")


class NulInNamesTest(unittest.TestCase):
    def test_a_name_with_a_nul_byte_is_refused_not_cut_short(self):
        with tempfile.TemporaryDirectory() as d:
            wav = Path(d) / "x.wav"
            write_wav(wav, melody(3, 1))
            db = Path(d) / "refs.db"
            run_tool("index", "add", "--db", db, wav)
            cut = f"{wav}\0junk"
            with sonmark.Index(db) as index:
                cases = [
                    ("fingerprint_file str", lambda: sonmark.fingerprint_file(cut)),
                    ("fingerprint_file bytes", lambda: sonmark.fingerprint_file(os.fsencode(cut))),
                    ("identify", lambda: index.identify(cut)),
                    ("add", lambda: index.add(cut)),
                    ("remove", lambda: index.remove(cut)),
                    ("monitor", lambda: index.monitor(cut)),
                    ("Index", lambda: sonmark.Index(f"{db}\0junk")),
                ]
                for name, call in cases:
                    with self.subTest(name):
                        with self.assertRaisesRegex(ValueError, "null byte"):
                            call()
                self.assertEqual(len(index.tracks()), 1)


class PasswordsTest(unittest.TestCase):
    """No server listens on port 1: every open fails, and no message may
    show the password."""

    def test_no_message_shows_the_password(self):
        os.environ["SONMARK_PY_SECRET_DB"] = "host=127.0.0.1 port=1 user=u password=s3cret dbname=db"
        self.addCleanup(os.environ.pop, "SONMARK_PY_SECRET_DB")
        cases = [
            ("postgresql://u:s3cret@127.0.0.1:1/db", sonmark.StoreError, "cannot connect"),
            ("postgres://u:s3cret@127.0.0.1:1/db?connect_timeout=5", sonmark.StoreError, "cannot connect"),
            ("postgresql://u:s3cret@127.0.0.1:1/db?sslmode=nonsense", sonmark.StoreError, "postgresql://"),
            ("env:SONMARK_PY_SECRET_DB", sonmark.StoreError, "cannot connect"),
            ("postgresql://u:s3cret@127.0.0.1:1/db\0", ValueError, "null byte"),
        ]
        for location, error, message in cases:
            with self.subTest(location=location):
                with self.assertRaisesRegex(error, message) as caught:
                    sonmark.Index(location, create=True)
                for text in (str(caught.exception), repr(caught.exception.args)):
                    self.assertNotIn("s3cret", text)


if __name__ == "__main__":
    unittest.main()
