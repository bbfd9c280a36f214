"""Small tokenizers built locally for the chunker tests (nothing is downloaded)."""

from __future__ import annotations

from pathlib import Path

from tokenizers import ByteLevelBPETokenizer
from tokenizers.processors import TemplateProcessing
from transformers import BertTokenizerFast, PreTrainedTokenizerFast

# Indonesian and English words; the WordPiece vocabulary holds some of them
# whole and the rest as pieces, so words split into several tokens.
WORDS = (
    "saya tinggal di jakarta dan bekerja sebagai dokter di rumah sakit umum . "
    "nomor telepon kantor kami adalah 0812 , silakan hubungi pada hari kerja ! "
    "apakah anda sudah menerima surat dari bank ? the quick brown fox jumps"
).split()

SAMPLE_LINES = [
    "Saya tinggal di Jakarta dan bekerja sebagai dokter di rumah sakit umum.",
    "Nomor telepon kantor kami adalah 0812-3456-7890, silakan hubungi pada hari kerja!",
    "Apakah Anda sudah menerima surat dari bank?\tBelum.\n\nTerima kasih.",
    "  Alamat:  Jl. Sudirman No. 5,\r\nJakarta Pusat  \n",
    "The quick brown fox jumps over the lazy dog... 😀 ☕ naïve café",
]


def wordpiece_tokenizer(folder: Path) -> BertTokenizerFast:
    """A lower-casing WordPiece tokenizer over a vocabulary written to ``folder``."""
    pieces = sorted({*WORDS, *"abcdefghijklmnopqrstuvwxyz0123456789.,!?-:"})
    suffixes = [f"##{char}" for char in "abcdefghijklmnopqrstuvwxyz0123456789"]
    suffixes += ["##an", "##kan", "##nya", "##ing", "##er"]
    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", *pieces, *suffixes]
    path = folder / "vocab.txt"
    path.write_text("\n".join(vocab) + "\n", encoding="utf-8")
    return BertTokenizerFast(vocab_file=str(path))


def byte_level_bpe_tokenizer(lines: list[str] | None = None, vocab_size: int = 400) -> PreTrainedTokenizerFast:
    """A byte-level BPE tokenizer trained on ``lines``, adding <s> and </s>.

    Newlines and runs of spaces are tokens of their own here, unlike WordPiece.
    """
    trainer = ByteLevelBPETokenizer()
    trainer.train_from_iterator(
        lines or SAMPLE_LINES,
        vocab_size=vocab_size,
        min_frequency=1,
        special_tokens=["<s>", "</s>", "<unk>", "<pad>"],
        show_progress=False,
    )
    backend = trainer._tokenizer
    backend.post_processor = TemplateProcessing(
        single="<s> $A </s>",
        special_tokens=[("<s>", backend.token_to_id("<s>")), ("</s>", backend.token_to_id("</s>"))],
    )
    return PreTrainedTokenizerFast(
        tokenizer_object=backend, bos_token="<s>", eos_token="</s>", unk_token="<unk>", pad_token="<pad>"
    )


class WordCountTokenizer:
    """One token per whitespace-separated word plus two special tokens; records its calls."""

    def __init__(self, model_max_length: int | None = None) -> None:
        if model_max_length is not None:
            self.model_max_length = model_max_length
        self.calls: list[str] = []

    def encode(self, text: str, add_special_tokens: bool = False) -> list[int]:
        assert add_special_tokens is True
        self.calls.append(text)
        return [0] * (len(text.split()) + 2)
