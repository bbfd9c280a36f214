"""Project-name recognizer: names, deny list, caller names and the web-address filter."""

from __future__ import annotations

import pytest

from pelk_privacy.pii_detector.recognizer.project_name_recognizer import ProjectNameRecognizer

PATTERN = 0.5  # the generated pattern
DENY = 1.0  # the library's deny-list score; it wins over a pattern result on the same span

DEFAULT_REGEX = r"\b(Project\s(?:Quarn|[A-Z][a-z]+)|Norvane|Brimso|BRIMSO|TESSIL|DORVIK|Project Quarn|VELTO|PLOMB)\b"


@pytest.fixture(scope="module")
def recognizer() -> ProjectNameRecognizer:
    return ProjectNameRecognizer()


@pytest.fixture(scope="module")
def with_names() -> ProjectNameRecognizer:
    return ProjectNameRecognizer(additional_project_names=["Zephyr", "Mr.X", "C++", "+Plus", "Tool (v2"])


def found(recognizer: ProjectNameRecognizer, text: str) -> list[tuple[str, float]]:
    return [(text[r.start : r.end], r.score) for r in recognizer.analyze(text, ["PROJECT"])]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("Project Apollo", [("Project Apollo", PATTERN)]),
        ("project plan", [("project plan", PATTERN)]),
        ("PROJECT ALPHA", [("PROJECT ALPHA", PATTERN)]),
        ("Project\nApollo", [("Project\nApollo", PATTERN)]),
        ("Project  Apollo", []),
        ("Project X", []),
        ("Project Ap", [("Project Ap", PATTERN)]),
        ("Projects Apollo", []),
        ("Project 9", []),
        ("the Project Quarn", [("Project Quarn", DENY)]),
        ("the Norvane team", [("Norvane", DENY)]),
        ("a Brimso-based tool", [("Brimso", DENY)]),
        ("NorvaneX, Norvane1, Norvane_1", []),
        ("(Brimso)", [("Brimso", DENY)]),
        ("TESSIL 2.0", [("TESSIL", DENY)]),
        ("We use Brimso. Next", [("Brimso", DENY)]),
        ("We use Brimso.Next", []),
        ("Brimso.pdf", []),
        ("report.Brimso", []),
        ("VELTO.x2", [("VELTO", DENY)]),
        ("VELTO.xy2", []),
        ("PLOMB.Io", []),
        ("", []),
    ],
)
def test_names_and_host_lookalikes(recognizer, text, expected):
    assert found(recognizer, text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        # Inside prefixed addresses, also before closing brackets and punctuation.
        ("see (https://docs.Brimso.dev/setup).", []),
        ("wiki: http://intranet/Norvane/home.", []),
        ("www.velto.co.id, DORVIK!", [("DORVIK", DENY)]),
        # In the domain of an e-mail address, not before its at sign.
        ("mail ops@tessil.co.id", []),
        ("Norvane@example.com", [("Norvane", DENY)]),
        # Separated from an address by a space.
        ("Brimso https://x.io", [("Brimso", DENY)]),
        # Order of the base analysis (score, then position) is kept.
        ("Project Apollo uses Norvane and Brimso.io", [("Norvane", DENY), ("Project Apollo", PATTERN)]),
        # Thousands of dotted labels without a top-level part, then a name.
        ("a." * 20000 + " Norvane", [("Norvane", DENY)]),
    ],
)
def test_web_addresses_drop_names(recognizer, text, expected):
    assert found(recognizer, text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("the Zephyr app", [("Zephyr", PATTERN)]),
        ("zephyr.io", []),
        # Caller names are literal text: the full stop is no wildcard, the plus signs no repeats.
        ("ask Mr.X today", [("Mr.X", PATTERN)]),
        ("ask Mr X today", []),
        ("CCC", []),
        ("the Tool (v2 rollout", [("Tool (v2", PATTERN)]),
        # A name that only touches an address stays.
        ("C++http://x.io", [("C++", PATTERN)]),
        ("a.io+Plus", [("+Plus", PATTERN)]),
        # Default names still come from the deny list.
        ("Zephyr and Norvane", [("Norvane", DENY), ("Zephyr", PATTERN)]),
    ],
)
def test_additional_names(with_names, text, expected):
    assert found(with_names, text) == expected


def test_additional_names_stay_with_their_instance(with_names):
    plain = ProjectNameRecognizer()
    assert plain.PATTERNS[0].regex == DEFAULT_REGEX
    assert with_names.PATTERNS[0].regex.startswith(DEFAULT_REGEX[:-3] + "|Zephyr|Mr\\.X|")
    # The names reach the pattern only; the deny list is the shared default list.
    assert with_names.deny_list is ProjectNameRecognizer._default_project_names
    assert ProjectNameRecognizer._default_project_names == [
        "Norvane", "Brimso", "BRIMSO", "TESSIL", "DORVIK", "Project Quarn", "VELTO", "PLOMB"
    ]
    # The library appends its deny-list pattern to each instance's own list.
    assert [p.name for p in plain.PATTERNS] == [p.name for p in with_names.PATTERNS] == ["Project (medium)", "deny_list"]
    assert plain.supported_entities == ["PROJECT"] and plain.supported_language == "id"
    assert plain.context == ["Project", "project", "proyek"]


@pytest.mark.parametrize("names", [("Zephyr",), "Zephyr"])
def test_additional_names_must_be_a_list(names):
    with pytest.raises(TypeError, match="can only concatenate list"):
        ProjectNameRecognizer(additional_project_names=names)


@pytest.mark.parametrize("names", [None, [], ()])
def test_no_additional_names(names):
    assert ProjectNameRecognizer("en", names).PATTERNS[0].regex == DEFAULT_REGEX


@pytest.mark.parametrize(
    ("start", "end", "expected"),
    [
        (0, 5, False),  # "go to" before the address
        (5, 6, False),  # the space right before it
        (6, 7, True),  # its first character
        (9, 10, True),  # its last character
        (10, 14, False),  # from its end on
        (0, 14, True),  # around it
    ],
)
def test_overlaps_url(start, end, expected):
    assert ProjectNameRecognizer._overlaps_url(start, end, "go to a.io now") is expected
