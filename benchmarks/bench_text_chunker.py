"""Token-aware chunker against the one-by-one packing, on Indonesian text.

Splits 10 KB, 100 KB and 1 MB of generated Indonesian text with a 510-token
limit and a WordPiece tokenizer trained here on other generated Indonesian
text (nothing is downloaded). Two kinds of text: prose, which is packed by
sentences, and form-like text without sentence ends, which is packed by words.
Prints the time of each, the ratio reference / chunker at 10 KB and 100 KB,
and the ratio 1 MB / 100 KB of the chunker. Targets: at 100 KB, at least 20x
for forms and at least 5x for prose; 1 MB within 12x the time of 100 KB.

Prose gains less: the reference packs it a sentence at a time and so counts
one candidate per sentence, where forms make it count one per word. It spends
its time in the tokenizer as the chunker does, so prose's ratio is about 8x,
not the 30x of forms.

The reference counts every candidate and needs minutes for 1 MB packed by
words, so it runs at 1 MB only with --full.
"""

from __future__ import annotations

import argparse
import random
import re
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from faker import Faker
from tokenizers import BertWordPieceTokenizer
from transformers import BertTokenizerFast

from pelk_privacy.pii_detector.utils.text_chunker import TokenAwareTextChunker

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from _chunker_reference import reference_split_text  # noqa: E402
from _targets import best_of, report  # noqa: E402

LIMIT = 510
SIZES = (10_000, 100_000, 1_000_000)
VOCAB_SIZE = 8000

WORDS = """
yang dan di ini itu dengan untuk tidak dari dalam akan pada juga saya ke karena tersebut bisa ada
mereka lebih kami sudah atau menjadi oleh harus kita seperti telah anda belum hanya dapat masih
setelah bahwa pemerintah masyarakat perusahaan kantor rumah sakit dokter nomor telepon alamat
rekening bank pembayaran kesehatan pendidikan sekolah universitas mahasiswa karyawan pegawai gaji
bulan tahun hari minggu laporan keuangan pajak kartu keluarga penduduk kota kabupaten provinsi
kecamatan kelurahan jalan gedung lantai menerima mengirim menghubungi membayar menyampaikan
melaporkan mengajukan permohonan persetujuan dokumen tanggal lahir tempat pekerjaan status
perkawinan agama kewarganegaraan berlaku hingga seumur hidup nasabah tabungan pinjaman cicilan
""".split()

SENTENCE_END = re.compile(r"(?<=[.!?])(?=\s)")
FIELDS = ("Nama", "NIK", "Alamat", "Telepon", "Email", "Pekerjaan", "Tempat/Tgl Lahir", "Nomor Rekening")


def prose(size: int, seed: int) -> str:
    """Sentences of a fixed Indonesian word list with Faker names, addresses and contacts."""
    fake = Faker("id_ID")
    fake.seed_instance(seed)
    chooser = random.Random(seed)
    parts: list[str] = []
    length = 0
    while length < size:
        kind = chooser.random()
        if kind < 0.6:
            part = fake.sentence(nb_words=chooser.randint(6, 18), ext_word_list=WORDS)
        elif kind < 0.8:
            part = f"{fake.name()} tinggal di {fake.address().replace(chr(10), ', ')}."
        else:
            part = f"Hubungi {fake.name()} di {fake.phone_number()} atau {fake.email()}."
        if chooser.random() < 0.1:
            part += "\n"
        parts.append(part)
        length += len(part) + 1
    return " ".join(parts)[:size]


def form(size: int, seed: int) -> str:
    """Field lines of filled-in forms: no sentence mark is followed by whitespace."""
    fake = Faker("id_ID")
    fake.seed_instance(seed)
    values: dict[str, Callable[[], str]] = {
        "Nama": fake.name,
        "NIK": lambda: fake.numerify("################"),
        "Alamat": lambda: fake.address().replace("\n", ", "),
        "Telepon": fake.phone_number,
        "Email": fake.email,
        "Pekerjaan": fake.job,
        "Tempat/Tgl Lahir": lambda: f"{fake.city()}, {fake.date()}",
        "Nomor Rekening": lambda: fake.numerify("##########"),
    }
    lines: list[str] = []
    length = 0
    while length < size:
        line = "\t".join(f"{field}: {values[field]()}" for field in FIELDS)
        line = SENTENCE_END.sub(",", line)
        lines.append(line)
        length += len(line) + 1
    return "\n".join(lines)[:size]


def build_tokenizer(folder: Path) -> BertTokenizerFast:
    trainer = BertWordPieceTokenizer(lowercase=True)
    corpus = prose(400_000, seed=1) + "\n" + form(100_000, seed=2)
    trainer.train_from_iterator(corpus.splitlines(), vocab_size=VOCAB_SIZE, show_progress=False)
    trainer.save_model(str(folder))
    return BertTokenizerFast(vocab_file=str(folder / "vocab.txt"))


class CountingTokenizer:
    """Passes ``encode`` through and counts its calls."""

    def __init__(self, tokenizer: BertTokenizerFast) -> None:
        self.tokenizer = tokenizer
        self.calls = 0

    def encode(self, text: str, add_special_tokens: bool = False) -> list[int]:
        self.calls += 1
        return self.tokenizer.encode(text, add_special_tokens=add_special_tokens)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="also run the reference at 1 MB (minutes)")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        tokenizer = build_tokenizer(Path(folder))
    tokenizer.model_max_length = 10**6  # no length warnings; the chunker gets its limit explicitly
    chunker = TokenAwareTextChunker(tokenizer, max_tokens=LIMIT)

    def count(text: str) -> int:
        return len(tokenizer.encode(text, add_special_tokens=True))

    print(f"WordPiece vocabulary {VOCAB_SIZE}, limit {LIMIT} tokens")
    for name, make, least in (("prose (packed by sentences)", prose, 5), ("forms (packed by words)", form, 20)):
        print(f"{name}:")
        times: dict[int, float] = {}
        for size in SIZES:
            text = make(size, seed=7)
            counting = CountingTokenizer(tokenizer)
            spans = TokenAwareTextChunker(counting, max_tokens=LIMIT).split_text(text)
            times[size] = best_of(3, lambda: chunker.split_text(text))
            line = (
                f"  {size // 1000:5d} KB  {len(spans):4d} chunks  {counting.calls / len(spans):.1f} counts a chunk"
                f"  chunker {times[size]:7.3f} s"
            )
            if size < 1_000_000 or arguments.full:
                started = time.perf_counter()
                expected = reference_split_text(count, text, LIMIT)
                reference_time = time.perf_counter() - started
                assert spans == expected, "the chunker's spans differ from the reference's"
                line += f"  reference {reference_time:7.3f} s  ratio {reference_time / times[size]:5.1f}x"
                if size == 100_000:
                    speed_up = reference_time / times[size]
            else:
                line += "  reference not run at 1 MB (pass --full)"
            print(line)
        report(f"{name}, reference / chunker at 100 KB", speed_up, least, at_most=False)
        report(f"{name}, chunker 1 MB / 100 KB", times[1_000_000] / times[100_000], 12)


if __name__ == "__main__":
    main()
