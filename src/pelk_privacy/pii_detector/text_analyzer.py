"""Define the TextAnalyzer class to analyze the text and extract the PII entities."""

import asyncio
import atexit
import concurrent.futures
import functools
import inspect
import math
import numbers
import operator
import os
import re
from collections.abc import Awaitable, Callable, Iterable
from threading import Event, Lock, RLock, Thread, current_thread
from typing import Any, Sequence

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

import regex
import tldextract
from phonenumbers.phonemetadata import PhoneMetadata
from presidio_analyzer import AnalyzerEngine, EntityRecognizer, PatternRecognizer, RecognizerRegistry
from presidio_analyzer import predefined_recognizers as library_recognizers
from presidio_analyzer.nlp_engine import NlpArtifacts, NlpEngineProvider
from presidio_analyzer.predefined_recognizers import EmailRecognizer, PhoneRecognizer
from presidio_analyzer.recognizer_registry.recognizers_loader_utils import (
    RecognizerConfigurationLoader,
    RecognizerListLoader,
)
from thinc.api import Model as ThincModel
from thinc.api import Shim as ThincShim
from tldextract.cache import DiskCache, get_cache_dir

from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.custom_lemma_context_aware_enhancer import (
    CustomLemmaContextAwareEnhancer,
)
# From the modules, not the package: a package's names take a lock that no
# module being imported may wait for (see `pelk_privacy._lazy_exports`).
from pelk_privacy.pii_detector.recognizer.bank_account_number_recognizer import BankAccountNumberRecognizer
from pelk_privacy.pii_detector.recognizer.bpjs_number_recognizer import BPJSNumberRecognizer
from pelk_privacy.pii_detector.recognizer.credit_card_recognizer import CreditCardRecognizer
from pelk_privacy.pii_detector.recognizer.facebook_account_recognizer import FacebookAccountRecognizer
from pelk_privacy.pii_detector.recognizer.family_card_number_recognizer import FamilyCardNumberRecognizer
from pelk_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer import IndonesianPhoneNumberRecognizer
from pelk_privacy.pii_detector.recognizer.ktp_recognizer import KTPRecognizer
from pelk_privacy.pii_detector.recognizer.linkedin_account_recognizer import LinkedinAccountRecognizer
from pelk_privacy.pii_detector.recognizer.money_recognizer import MoneyRecognizer
from pelk_privacy.pii_detector.recognizer.norvane_employee_id_recognizer import NorvaneEmployeeIdRecognizer
from pelk_privacy.pii_detector.recognizer.npwp_recognizer import NPWPRecognizer
from pelk_privacy.pii_detector.recognizer.organization_name_recognizer import OrganizationNameRecognizer
from pelk_privacy.pii_detector.recognizer.project_name_recognizer import ProjectNameRecognizer
from pelk_privacy.pii_detector.recognizer._remote._timeouts import usable_timeout
from pelk_privacy.pii_detector.recognizer._email_recognizer import LinearEmailRecognizer, linear_email_grammar
from pelk_privacy.pii_detector.recognizer._url_recognizer import LinearUrlRecognizer, linear_url_grammar
from pelk_privacy.pii_detector.utils._analysis_scope import our_analysis
from pelk_privacy.pii_detector.utils._duplicates import install_linear_duplicate_removal
from pelk_privacy.pii_detector.utils._fork_locks import (
    ANALYZER_FIRST_USE_RANK,
    LIBRARY_RANK,
    hold_across_forks,
    new_bounded_lock,
)
from pelk_privacy.pii_detector.utils._run_bounded_tokenizer import bound_tokenizer_runs
from pelk_privacy.pii_detector.utils.spacy_model_loader import ensure_spacy_model

logger = LoggerManager().get_logger(__name__)

DEFAULT_NLP_CONFIGURATION = {
    "nlp_engine_name": "spacy",
    "models": [
        {"lang_code": "en", "model_name": "en_core_web_sm"},
        {"lang_code": "id", "model_name": "en_core_web_sm"},
    ],
}

MAX_PII_TEXT_LENGTH = 139

# Seconds beyond a remote recognizer's time-out that an analysis waits for it.
_LOOP_GRACE_SECONDS = 1.0

_LOOP_NOT_INITIALIZED = "Async awaitable runner loop is not initialized."
_RUN_ON_LOOP_THREAD = (
    "Async awaitable runner cannot wait for an awaitable on its own loop thread."
)


async def _await_value(awaitable: Awaitable[Any], started: Event, outcome: concurrent.futures.Future) -> Any:
    """Await an awaitable object and hand its outcome to the waiting thread.

    ``asyncio.run_coroutine_threadsafe`` accepts coroutines only; wrapping lets
    futures, tasks and other objects with ``__await__`` through as well. The
    waiting thread learns of the start and of the outcome here, at once:
    the loop's own report of the outcome comes only after the work already
    queued on the loop.

    Args:
        awaitable (Awaitable[Any]): The object to await.
        started (Event): Set when the loop starts to await it.
        outcome (concurrent.futures.Future): Given its value or error.

    Returns:
        Any: The value of the awaitable.
    """
    started.set()
    try:
        value = await awaitable
    except asyncio.CancelledError:  # the task's end cancels the outcome
        raise
    except BaseException as error:
        outcome.set_exception(error)
        raise
    outcome.set_result(value)
    return value


def _discard(awaitable: Awaitable[Any]) -> None:
    # A coroutine that will never be scheduled is closed so that it does not
    # surface later as a "never awaited" warning.
    if inspect.iscoroutine(awaitable):
        awaitable.close()


# --- the analyzer library's own predefined recognizers ------------------------

_PREDEFINED_FIELDS_NOT_PASSED = {"enabled", "type", "supported_languages", "class_name"}


def _library_class_stood_in_for(recognizer: EntityRecognizer) -> type[EntityRecognizer] | None:
    """Return the library class that a recognizer's class shares its name with.

    The library's loader looks predefined classes up by bare class name among
    every recognizer subclass of the process, in set order, so a subclass of
    the same name (our credit-card recognizer, or a caller's) may be picked in
    some processes and not in others.

    Args:
        recognizer (EntityRecognizer): A recognizer made by the library's loader.

    Returns:
        type[EntityRecognizer] | None: The library's class of that name when the
            recognizer is of another class, else None.
    """
    recognizer_class = type(recognizer)
    library_class = getattr(library_recognizers, recognizer_class.__name__, None)
    if isinstance(library_class, type) and library_class is not recognizer_class:
        return library_class
    return None


def _restore_library_recognizers(registry: RecognizerRegistry) -> None:
    """Put the library's own classes back where its loader picked a namesake.

    Each replacement is built from the library's default configuration exactly
    as its loader builds it (same arguments, same regex flags) and takes the
    place of the namesake, so the registry order stays the loader's.

    Args:
        registry (RecognizerRegistry): A registry just filled by
            ``load_predefined_recognizers``; changed in place.

    Raises:
        RuntimeError: If the library's configuration has no entry for a
            namesake's class and language.
    """
    stand_ins = {
        index: library_class
        for index, recognizer in enumerate(registry.recognizers)
        if (library_class := _library_class_stood_in_for(recognizer)) is not None
    }
    if not stand_ins:
        return
    configuration = RecognizerConfigurationLoader.get(
        registry_configuration={"global_regex_flags": registry.global_regex_flags}
    )
    predefined, _ = RecognizerListLoader._split_recognizers(configuration["recognizers"])
    for index, library_class in stand_ins.items():
        registry.recognizers[index] = _build_predefined_recognizer(
            library_class,
            registry.recognizers[index].supported_language,
            predefined,
            configuration,
        )


def _build_predefined_recognizer(
    library_class: type[EntityRecognizer],
    language: str,
    predefined: list[dict[str, Any]],
    configuration: dict[str, Any],
) -> EntityRecognizer:
    """Build one predefined recognizer as the library's loader does.

    Args:
        library_class (type[EntityRecognizer]): The library's class.
        language (str): The language of the instance to build.
        predefined (list[dict[str, Any]]): The predefined entries of the
            library's configuration.
        configuration (dict[str, Any]): The library's registry configuration.

    Returns:
        EntityRecognizer: The new recognizer.

    Raises:
        RuntimeError: If no enabled entry names the class for that language.
    """
    for entry in predefined:
        if not RecognizerListLoader.is_recognizer_enabled(entry):
            continue
        if RecognizerListLoader.get_recognizer_name(entry) != library_class.__name__:
            continue
        for language_entry in RecognizerListLoader._get_recognizer_languages(
            recognizer_conf=entry, supported_languages=configuration["supported_languages"]
        ):
            if language_entry["supported_language"] != language:
                continue
            fields = RecognizerListLoader._filter_recognizer_fields(
                entry, to_exclude=_PREDEFINED_FIELDS_NOT_PASSED
            )
            recognizer = library_class(
                **RecognizerListLoader._prepare_recognizer_kwargs(
                    fields, language_entry, library_class
                )
            )
            if isinstance(recognizer, PatternRecognizer):
                recognizer.global_regex_flags = configuration["global_regex_flags"]
            return recognizer
    raise RuntimeError(
        f"The analyzer library's configuration has no predefined {library_class.__name__} "
        f"for language {language!r}."
    )


# The library's recognizers whose patterns backtrack over long runs, each with
# the linear-time matcher that stands in for it, the grammar that matcher is
# built from (looked up when a registry is built), what the patterns are
# called and the runs that keep them busy.
_LINEAR_STAND_INS = {
    library_recognizers.UrlRecognizer: (LinearUrlRecognizer, lambda: linear_url_grammar(), "URL", "digits and dots"),
    EmailRecognizer: (LinearEmailRecognizer, lambda: linear_email_grammar(), "e-mail", "letters and dots"),
}


def _in_linear_time(recognizer: EntityRecognizer) -> EntityRecognizer:
    """Return a linear-time matcher in place of one of the library's URL or e-mail recognizers.

    The library's URL and e-mail patterns backtrack over long runs of host or
    local characters and dots until its regex time-out, after which the rest
    of the pattern is skipped without a word. The stand-in gives the same
    results and keeps the instance's language, context words and regex flags.

    Args:
        recognizer (EntityRecognizer): A recognizer of a registry.

    Returns:
        EntityRecognizer: The stand-in; or ``recognizer`` itself when it is of
            another class (a subclass included), or when its patterns are not
            those the stand-in knows, which is logged.
    """
    library_class = type(recognizer)
    if library_class not in _LINEAR_STAND_INS:
        return recognizer
    stand_in_class, grammar_of_library, kind, runs = _LINEAR_STAND_INS[library_class]
    grammar = grammar_of_library()
    if grammar is None or recognizer.patterns != library_class.PATTERNS:
        logger.warning(
            "The analyzer library's %s patterns are not those the linear matcher knows; "
            "its own recognizer stays, and long runs of %s may keep it busy.",
            kind,
            runs,
        )
        return recognizer
    stand_in = stand_in_class(grammar, supported_language=recognizer.supported_language)
    stand_in.context = recognizer.context
    stand_in.global_regex_flags = recognizer.global_regex_flags
    return stand_in


def _match_in_linear_time(registry: RecognizerRegistry) -> None:
    """Put a linear-time matcher in place of each of the library's own URL and e-mail recognizers.

    Args:
        registry (RecognizerRegistry): A registry just filled by
            ``load_predefined_recognizers``; changed in place.
    """
    registry.recognizers[:] = [_in_linear_time(recognizer) for recognizer in registry.recognizers]


# --- e-mail domains checked without a network ---------------------------------

_SUFFIX_LIST_NAMESPACE = "publicsuffix.org-tlds"


@functools.cache
def _offline_suffix_extractor() -> tldextract.TLDExtract:
    """Return the process's suffix extractor that never fetches the public-suffix list.

    Made on first use and shared. It knows the suffixes of tldextract's bundled
    snapshot and, where tldextract's cache holds a list fetched earlier by its
    default extractor, those of that list too. tldextract's own default
    extractor stays as it is.

    Returns:
        tldextract.TLDExtract: The extractor.
    """
    default = tldextract.TLDExtract()  # reads tldextract's settings, fetches nothing
    cached: list[str] = []
    try:
        public, _private = DiskCache(get_cache_dir()).get(
            namespace=_SUFFIX_LIST_NAMESPACE,
            key={"urls": default.suffix_list_urls, "fallback_to_snapshot": default.fallback_to_snapshot},
        )
    except (KeyError, TypeError, ValueError):
        pass  # no usable cached list: the snapshot alone
    else:
        if isinstance(public, list):
            cached = [suffix for suffix in public if isinstance(suffix, str)]
    return tldextract.TLDExtract(cache_dir=None, suffix_list_urls=(), extra_suffixes=cached)


def _email_domain_has_public_suffix(pattern_text: str) -> bool:
    """Validate an e-mail match as the library's e-mail recognizer does, offline.

    Args:
        pattern_text (str): The matched text.

    Returns:
        bool: True when the domain ends in a known public suffix.
    """
    return _offline_suffix_extractor()(pattern_text, include_psl_private_domains=False).fqdn != ""


def _validate_email_domains_offline(recognizers: Sequence[EntityRecognizer]) -> None:
    """Make the library's e-mail recognizers among these validate offline.

    Only instances whose class keeps the library's validation are changed, and
    only on the instance: other code in the process keeps tldextract's default.

    Args:
        recognizers (Sequence[EntityRecognizer]): Recognizers built by this
            module or by the library's loader.
    """
    for recognizer in recognizers:
        if (
            isinstance(recognizer, EmailRecognizer)
            and type(recognizer).validate_result is EmailRecognizer.validate_result
        ):
            recognizer.validate_result = _email_domain_has_public_suffix


def _built_in_recognizers() -> list[EntityRecognizer]:
    """Make the recognizers that every analyzer adds to the library's predefined ones.

    The offline spaCy pipeline is built to keep their context words as well.

    Returns:
        list[EntityRecognizer]: The thirteen rule-based recognizers for "en",
            the same for "id", then the library's e-mail recognizer (matched in
            linear time) and phone recognizer for "id", in the order they are
            registered.
    """
    recognizer_classes = [
        BankAccountNumberRecognizer,
        BPJSNumberRecognizer,
        IndonesianPhoneNumberRecognizer,
        NorvaneEmployeeIdRecognizer,
        FacebookAccountRecognizer,
        FamilyCardNumberRecognizer,
        KTPRecognizer,
        LinkedinAccountRecognizer,
        MoneyRecognizer,
        NPWPRecognizer,
        OrganizationNameRecognizer,
        ProjectNameRecognizer,
        CreditCardRecognizer,
    ]
    supported_languages = ["en", "id"]
    recognizers: list[EntityRecognizer] = [
        recognizer_class(supported_language=language)
        for language in supported_languages
        for recognizer_class in recognizer_classes
    ]
    recognizers.append(_in_linear_time(EmailRecognizer(supported_language="id")))
    recognizers.append(PhoneRecognizer(supported_language="id"))
    return recognizers


class _ExactAllowList(list):
    """The caller's allow list, answering membership in O(1).

    The engine tests every result's text with ``in`` against the allow list,
    which costs the length of the list for each result.
    """

    def __init__(self, words: list[str]):
        super().__init__(words)
        self._words = frozenset(words)

    def __contains__(self, word: object) -> bool:
        return word in self._words

    @classmethod
    def of(cls, allow_list: Any) -> Any:
        """Wrap a list of plain strings; hand anything else back unchanged.

        Args:
            allow_list (Any): The caller's allow list.

        Returns:
            Any: The wrapped list, or ``allow_list`` itself.
        """
        if isinstance(allow_list, list) and all(isinstance(word, str) for word in allow_list):
            return cls([_plain_str(word) for word in allow_list])
        return allow_list


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def _plain_str(value: str) -> str:
    """Return a str subclass's value as a plain str.

    spaCy's hashing takes exact str only (a ``numpy.str_`` fails inside it),
    and a subclass's own ``__str__`` may say something else than its value.

    Args:
        value (str): A str, or an instance of a subclass of it.

    Returns:
        str: ``value`` itself when it is a plain str, else its plain copy.
    """
    return value if type(value) is str else str.__str__(value)


def _checked_text(text: Any) -> str:
    """Return the text to analyze as a plain str, refusing what spaCy cannot take.

    Args:
        text (Any): The text argument of ``analyze``.

    Returns:
        str: The text, as a plain str.

    Raises:
        TypeError: If ``text`` is not a str (bytes would be read as a
            serialized document).
        ValueError: If ``text`` holds a lone surrogate, which has no UTF-8
            form; the message gives its position, never the text.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    text = _plain_str(text)
    surrogate = None if text.isascii() else _LONE_SURROGATE.search(text)
    if surrogate is not None:
        raise ValueError(
            f"text holds a lone surrogate (U+{ord(surrogate.group()):04X}) at position "
            f"{surrogate.start()}, which has no UTF-8 form; replace or remove it first"
        )
    return text


def _checked_entities(entities: Any) -> list[str] | None:
    """Return the entity types as a new list of plain str.

    A single type given as a string would match no recognizer.

    Args:
        entities (Any): The entities argument of ``analyze``.

    Returns:
        list[str] | None: The entity types, or None for all of them.

    Raises:
        TypeError: If ``entities`` is a str, bytes or not iterable, or holds
            something else than str.
    """
    if entities is None:
        return None
    if isinstance(entities, (str, bytes)) or not isinstance(entities, Iterable):
        raise TypeError(f"entities must be a list of entity types, not {type(entities).__name__}")
    checked = []
    for entity in entities:
        if not isinstance(entity, str):
            raise TypeError(f"entities must hold entity type names (str), not {type(entity).__name__}")
        checked.append(_plain_str(entity))
    return checked


def _check_score_threshold(score_threshold: Any) -> None:
    """Refuse a threshold that would let every finding through or none, silently.

    Args:
        score_threshold (Any): The score threshold argument of ``analyze``.

    Raises:
        TypeError: If ``score_threshold`` is neither None nor a real number
            (46 meant as a percentage is one, but out of range).
        ValueError: If ``score_threshold`` is NaN or outside [0, 1].
    """
    if score_threshold is None:
        return
    if isinstance(score_threshold, bool) or not isinstance(score_threshold, numbers.Real):
        raise TypeError(f"score_threshold must be a number from 0 to 1, not {type(score_threshold).__name__}")
    if math.isnan(score_threshold) or not 0 <= score_threshold <= 1:
        raise ValueError(f"score_threshold must be a number from 0 to 1, got {score_threshold!r}")


def _checked_regex_flags(regex_flags: Any) -> int | None:
    """Return the regular-expression flags, refusing what is not an integer.

    The engine reads them only for a regex allow list; anything else would
    pass unnoticed there.

    Args:
        regex_flags (Any): The regex flags argument of ``analyze``.

    Returns:
        int | None: The flags (an int, or an integer type's value as int).

    Raises:
        TypeError: If ``regex_flags`` is a bool, or neither None nor an integer.
    """
    if regex_flags is None or (isinstance(regex_flags, int) and not isinstance(regex_flags, bool)):
        return regex_flags
    message = f"regex_flags must be an int of re flags or None, not {type(regex_flags).__name__}"
    if isinstance(regex_flags, bool):
        raise TypeError(message)
    try:
        return operator.index(regex_flags)
    except TypeError:
        raise TypeError(message) from None


def _checked_analysis_arguments(
    text: Any, language: Any, entities: Any, score_threshold: Any, allow_list: Any, regex_flags: Any
) -> tuple[str, str, list[str] | None, Any, int | None]:
    """Refuse arguments the engine would misread instead of rejecting.

    A str subclass stands for the equal plain str. The messages name the
    parameter and the type, never the value of a text.

    Args:
        text (Any): The text argument of ``analyze``.
        language (Any): The language argument of ``analyze``.
        entities (Any): The entities argument of ``analyze``.
        score_threshold (Any): The score threshold argument of ``analyze``.
        allow_list (Any): The allow list argument of ``analyze``.
        regex_flags (Any): The regex flags argument of ``analyze``.

    Returns:
        tuple[str, str, list[str] | None, Any, int | None]: The text, the
            language, the entity types, the allow list and the flags to hand
            to the engine.

    Raises:
        TypeError: If an argument has a type the engine would misread: see
            ``_checked_text``, ``_checked_entities``, ``_check_score_threshold``
            and ``_checked_regex_flags``; a language that is not a str; an
            allow list given as one str (a substring test for every finding),
            bytes, or something not iterable.
        ValueError: If the text holds a lone surrogate, or ``score_threshold``
            is NaN or outside [0, 1].
    """
    text = _checked_text(text)
    if not isinstance(language, str):
        raise TypeError(f"language must be a str, not {type(language).__name__}")
    entities = _checked_entities(entities)
    _check_score_threshold(score_threshold)
    allow_list = _checked_allow_list(allow_list)
    return text, _plain_str(language), entities, allow_list, _checked_regex_flags(regex_flags)


def _checked_allow_list(allow_list: Any) -> list[Any] | None:
    """Return the allow list as a new list, read once.

    The engine tests every finding against the list, so an iterator given
    as the list would be used up by the first test.

    Args:
        allow_list (Any): The allow list argument of ``analyze`` or ``anonymize``.

    Returns:
        list[Any] | None: The words in their order, or None for no list.

    Raises:
        TypeError: If ``allow_list`` is one str (a substring test for every
            finding), bytes, or not iterable.
    """
    if allow_list is None:
        return None
    if isinstance(allow_list, (str, bytes)) or not isinstance(allow_list, Iterable):
        raise TypeError(f"allow_list must be a list of words, not {type(allow_list).__name__}")
    return list(allow_list)


def _check_served(
    engine: AnalyzerEngine,
    language: str,
    entities: list[str] | None,
    ad_hoc_recognizers: Any,
) -> None:
    """Refuse, naming the argument, a request that no recognizer can serve.

    The engine selects its recognizers the same way and would refuse such a
    request with a message that names neither the language nor the types.
    A list of types of which only some are served is left to the engine,
    which serves those and logs the others.

    Args:
        engine (AnalyzerEngine): The engine that will run the analysis.
        language (str): The language of the request.
        entities (list[str] | None): The entity types of the request; None or
            empty for all.
        ad_hoc_recognizers (Any): The request's own recognizers, if any.

    Raises:
        ValueError: If no recognizer serves ``language``, or none of ``entities``
            in that language.
    """
    candidates = [
        recognizer
        for recognizer in [*engine.registry.recognizers, *(ad_hoc_recognizers or ())]
        if recognizer.supported_language == language
    ]
    if not candidates:
        supported = ", ".join(repr(code) for code in engine.supported_languages)
        raise ValueError(f"language {language!r} has no recognizers; the analyzer supports {supported}")
    if entities and not any(
        entity in recognizer.supported_entities for recognizer in candidates for entity in entities
    ):
        raise ValueError(f"entities {entities!r} have no recognizer for language {language!r}")


class _WaitExpired(TimeoutError):
    """The wait for an awaitable on the background loop ended before it did."""


class _AsyncAwaitableRunner:
    """Run awaitables on a dedicated background event loop.

    One persistent loop lives in a daemon thread, so synchronous code can await
    the outputs of asynchronous recognizers without creating a new event loop
    per call.
    """

    def __init__(self) -> None:
        """Start the background event loop thread and wait until ready.

        Raises:
            BaseException: Whatever prevented the background thread from making
                its event loop.
        """
        self._loop: asyncio.AbstractEventLoop | None = None
        self._ready = Event()
        # Set by the thread instead of ``_loop`` when it cannot make its loop,
        # so the wait below ends instead of hanging while the caller holds the
        # class lock.
        self._startup_error: BaseException | None = None
        self._thread = Thread(
            target=self._run_loop, name="text-analyzer-async-runner", daemon=True
        )
        self._thread.start()
        self._ready.wait()
        if self._startup_error is not None:
            error, self._startup_error = self._startup_error, None
            raise error

    def _run_loop(self) -> None:
        """Create and run the background event loop until close is requested."""
        try:
            loop = asyncio.new_event_loop()
            try:
                asyncio.set_event_loop(loop)
            except BaseException:
                loop.close()
                raise
        except BaseException as error:  # reported by the constructor
            self._startup_error = error
            self._ready.set()
            return
        self._loop = loop
        self._ready.set()
        loop.run_forever()
        pending = asyncio.all_tasks(loop=loop)
        for task in pending:
            task.cancel()
        if pending:
            loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()

    def run(self, awaitable: Awaitable[Any], timeout: float | None = None) -> Any:
        """Resolve an awaitable on the background loop.

        Blocks the calling thread until the awaitable is done, or for at most
        ``timeout`` seconds from when the loop starts it: awaitables of other
        threads may hold the loop meanwhile. A loop that does not start it
        within ``timeout`` seconds is not waited for either.

        Args:
            awaitable (Awaitable[Any]): The object to resolve.
            timeout (float | None): Most seconds to wait for the loop to
                start it, and then for it; None waits until it is done.
                Defaults to None.

        Returns:
            Any: The value of the awaitable.

        Raises:
            RuntimeError: If the background loop is not initialized, or when
                called from the loop thread itself, which could never finish.
            _WaitExpired: When it is not started or not done within
                ``timeout``; it is then cancelled.
        """
        loop = self._loop
        if loop is None:
            _discard(awaitable)
            raise RuntimeError(_LOOP_NOT_INITIALIZED)
        if current_thread() is self._thread:
            _discard(awaitable)
            raise RuntimeError(_RUN_ON_LOOP_THREAD)
        started, outcome = Event(), concurrent.futures.Future()
        future = asyncio.run_coroutine_threadsafe(_await_value(awaitable, started, outcome), loop)
        # A task cancelled, before it started or while it awaited, cancels the outcome.
        future.add_done_callback(lambda _: outcome.cancel())
        try:
            if timeout is None or started.wait(timeout):
                return outcome.result(timeout)
        except concurrent.futures.TimeoutError:
            if outcome.done():  # the awaitable's own time-out
                raise
        future.cancel()
        raise _WaitExpired

    def close(self) -> None:
        """Stop the background loop thread and release loop resources.

        Unfinished awaitables are cancelled; a second call does nothing.
        """
        loop = self._loop
        if loop is None:
            return
        loop.call_soon_threadsafe(loop.stop)
        self._thread.join()
        self._loop = None


class _SyncAwaitableEntityRecognizerProxy(EntityRecognizer):
    """Proxy wrapper for additional recognizers with awaitable outputs.

    Preserves the recognizer metadata that the analyzer library expects while
    turning awaitable outputs of ``analyze`` into synchronous values.
    """

    def __init__(self, recognizer: EntityRecognizer):
        """Initialize proxy from an existing recognizer instance.

        Args:
            recognizer (EntityRecognizer): The recognizer to wrap; its
                ``analyze`` may return an awaitable.
        """
        # Set first: the base constructor calls ``load``, which must reach it.
        self._recognizer = recognizer
        super().__init__(
            supported_entities=list(recognizer.supported_entities),
            name=recognizer.name,
            supported_language=recognizer.supported_language,
            version=recognizer.version,
            context=recognizer.context,
        )
        self.is_loaded = recognizer.is_loaded

    @property
    def id(self) -> str:
        """Return the wrapped recognizer's identifier.

        The engine matches results to recognizers by this identifier; results
        that the wrapped recognizer stamps with its own one must still find it.
        """
        return getattr(self._recognizer, "id", self._id)

    def load(self) -> None:
        """Load wrapped recognizer when needed."""
        if not self._recognizer.is_loaded:
            self._recognizer.load()
            self._recognizer.is_loaded = True
        self.is_loaded = self._recognizer.is_loaded

    def analyze(
        self, text: str, entities: list[str], nlp_artifacts: NlpArtifacts
    ) -> list[RecognizerResult]:
        """Analyze text via wrapped recognizer and normalize async outputs.

        Args:
            text (str): The text to analyze.
            entities (list[str]): The entity types to look for.
            nlp_artifacts (NlpArtifacts): The NLP output for the text.

        Returns:
            list[RecognizerResult]: The wrapped recognizer's results, resolved
                on the background loop when they come as an awaitable.

        Raises:
            TimeoutError: When the wrapped recognizer has an ``api_timeout``
                and its awaitable is not done a second after it, counted
                from when the background loop starts it (or not started
                within that time); the awaitable is then cancelled.
        """
        results = self._recognizer.analyze(
            text=text, entities=entities, nlp_artifacts=nlp_artifacts
        )
        if not inspect.isawaitable(results):
            return results
        timeout = getattr(self._recognizer, "api_timeout", None)
        if not usable_timeout(timeout):
            # None, or a setting the recognizer refuses with its own error
            # naming it when the awaitable runs.
            return TextAnalyzer._resolve_awaitable(results)
        # A remote recognizer ends its own request at its time-out; the grace
        # lets its own error arrive. Past that, the loop thread is stuck in
        # something else, which the caller is not kept waiting for.
        try:
            return TextAnalyzer._resolve_awaitable(results, timeout + _LOOP_GRACE_SECONDS)
        except _WaitExpired:
            pass
        raise TimeoutError(f"{self.name} gave no result within its time-out of {timeout} seconds")

    def enhance_using_context(
        self,
        text: str,
        raw_recognizer_results: list[RecognizerResult],
        other_raw_recognizer_results: list[RecognizerResult],
        nlp_artifacts: NlpArtifacts,
        context: list[str] | None = None,
    ) -> list[RecognizerResult]:
        """Delegate context-based score enhancement to wrapped recognizer.

        Args:
            text (str): The analyzed text.
            raw_recognizer_results (list[RecognizerResult]): This recognizer's
                results.
            other_raw_recognizer_results (list[RecognizerResult]): The other
                recognizers' results.
            nlp_artifacts (NlpArtifacts): The NLP output for the text.
            context (list[str] | None): Context words of the caller. Defaults
                to None.

        Returns:
            list[RecognizerResult]: The wrapped recognizer's enhanced results.
        """
        return self._recognizer.enhance_using_context(
            text=text,
            raw_recognizer_results=raw_recognizer_results,
            other_raw_recognizer_results=other_raw_recognizer_results,
            nlp_artifacts=nlp_artifacts,
            context=context,
        )


# The libraries set up state of their own as an analyzer's engines are built
# and at its first analysis (pydantic-core's validators, spaCy's pipelines)
# under locks that no fork takes: a child forked while another thread held one
# would hang at its own build. Both run under a lock that every fork waits
# for, as long as it waits for other threads' imports.
_ANALYZER_FIRST_USES = new_bounded_lock(ANALYZER_FIRST_USE_RANK, "an analyzer's build or first analysis")


def _first_analysis_under_fork_lock(analyze: Callable[..., Any]) -> Callable[..., Any]:
    """Run an analyzer's ``analyze`` under ``_ANALYZER_FIRST_USES`` until one call has succeeded."""

    @functools.wraps(analyze)
    def analyze_after_the_first(self: "TextAnalyzer", *args: Any, **kwargs: Any) -> Any:
        if self._analyzed_once:
            return analyze(self, *args, **kwargs)
        with _ANALYZER_FIRST_USES:
            results = analyze(self, *args, **kwargs)
            self._analyzed_once = True
        return results

    return analyze_after_the_first


class TextAnalyzer(BaseTextAnalyzer):
    """TextAnalyzer class to analyze the text and extract the PII entities.

    Implemented using presidio pii library. Additional recognizers whose
    ``analyze`` is asynchronous are wrapped so that the public ``analyze``
    stays synchronous.

    Attributes:
        analyzer (AnalyzerEngine): The engine that runs the analysis.
    """

    _async_awaitable_runner: _AsyncAwaitableRunner | None = None
    _async_awaitable_runner_lock = Lock()
    # Whether an analysis has succeeded on this analyzer.
    _analyzed_once = False

    def __init__(
        self,
        additional_recognizers: Sequence[EntityRecognizer] | None = None,
        nlp_configuration: dict[str, Any] | None = None,
    ):
        """Initialize the TextAnalyzer class and add custom recognizer.

        Makes sure the configured spaCy models are present, which may install
        missing ones.

        Args:
            additional_recognizers (Sequence[EntityRecognizer] | None):
                Recognizers registered after the built-in ones; those with a
                coroutine-function ``analyze`` are wrapped. Defaults to None.
            nlp_configuration (dict[str, Any] | None): The NLP engine
                configuration; None selects ``DEFAULT_NLP_CONFIGURATION``.
                Defaults to None.

        Raises:
            RuntimeError: If a missing spaCy model cannot be installed, or
                still cannot be loaded after installation.
            ValueError: If a missing spaCy model is not an installable model
                package (a pipeline folder that does not load, for one), or
                the analyzer library rejects the configuration.
            OSError: If the package installer cannot be started.
        """
        configuration = (
            nlp_configuration if nlp_configuration is not None else DEFAULT_NLP_CONFIGURATION
        )
        # Languages often share a pipeline: check each one once.
        checked_models: list[Any] = []
        for model_config in configuration.get("models", []):
            model_name = model_config.get("model_name", "en_core_web_sm")
            if model_name not in checked_models:
                checked_models.append(model_name)
                ensure_spacy_model(model_name=model_name)

        with _ANALYZER_FIRST_USES:
            provider = NlpEngineProvider(nlp_configuration=configuration)

            self._registry = self._initialize_registry()

            predefined_recognizers = _built_in_recognizers()
            for recognizer in predefined_recognizers:
                self._registry.add_recognizer(recognizer)
            _validate_email_domains_offline(self._registry.recognizers)

            self._additional_recognizers = tuple(
                self._prepare_additional_recognizer(recognizer)
                for recognizer in additional_recognizers or ()
            )
            for recognizer in self._additional_recognizers:
                self._registry.add_recognizer(recognizer)

            context_aware_enhancer = CustomLemmaContextAwareEnhancer(
                context_similarity_factor=0.45,
                min_score_with_context_similarity=0.46,
            )

            install_linear_duplicate_removal()
            nlp_engine = provider.create_engine()
            # spaCy's tokenizer takes time growing with the square of a run
            # without white space; it is given such runs in bounded pieces.
            for nlp in nlp_engine.nlp.values():
                bound_tokenizer_runs(nlp)
            self.analyzer = AnalyzerEngine(
                registry=self._registry,
                nlp_engine=nlp_engine,
                supported_languages=["en", "id"],
                context_aware_enhancer=context_aware_enhancer,
            )

        self.__post_processing_fn = [self._filter_entities_based_on_the_text_length]

    @_first_analysis_under_fork_lock
    def analyze(
        self,
        text: str,
        language: str = "id",
        entities: list[str] | None = None,
        score_threshold: float | None = 0.46,
        allow_list: list[str] | None = None,
        allow_list_match: str | None = "exact",
        regex_flags: int | None = re.DOTALL | re.MULTILINE | re.IGNORECASE,
        **kwargs: Any,
    ) -> list[RecognizerResult]:
        """Analyze the text and extract the PII entities.

        Stays synchronous for backward compatibility: an awaitable result of an
        additional recognizer is resolved through an internal background event
        loop. The call blocks the calling thread, so asynchronous applications
        call it from a worker thread.

        Args:
            text (str): The text to analyze.
            language (str): Language code of the text; the engine supports
                "en" and "id". Defaults to "id".
            entities (list[str] | None): Entity types to look for; other types
                need a recognizer added in the constructor. Defaults to None.
            score_threshold (float | None): Minimum score of a kept result,
                applied by the engine. Defaults to 0.46.
            allow_list (list[str] | None): Words that the user allows to keep
                in the text; any iterable of them, read once. Defaults to None.
            allow_list_match (str | None): Matching strategy of the allow list.
                Defaults to "exact".
            regex_flags (int | None): Flags for the engine's regular
                expressions. Defaults to DOTALL | MULTILINE | IGNORECASE.
            **kwargs (Any): Further keyword arguments, passed to the engine's
                ``analyze`` unchanged.

        Returns:
            list[RecognizerResult]: The extracted entities of 2 to 138
                characters, in the engine's order.

        Raises:
            TypeError: If ``text`` or ``language`` is not a str, ``entities``
                or ``allow_list`` is a single str (or bytes) instead of a list,
                ``entities`` holds something else than str, ``score_threshold``
                is not a number, or ``regex_flags`` not an integer; nothing is
                analysed. A str subclass counts as the equal str.
            ValueError: If ``text`` holds a lone surrogate, ``score_threshold``
                is NaN or outside [0, 1], or no recognizer serves ``language``
                or any of ``entities``; nothing is analysed.
        """
        text, language, entities, allow_list, regex_flags = _checked_analysis_arguments(
            text, language, entities, score_threshold, allow_list, regex_flags
        )
        _check_served(self.analyzer, language, entities, kwargs.get("ad_hoc_recognizers"))
        if allow_list_match == "exact":
            allow_list = _ExactAllowList.of(allow_list)
        # The library removes duplicates in time quadratic in the number of
        # candidates, and its context step copies every candidate; within this
        # block the first takes the O(n log n) way and the second copies only
        # the candidates it raises or the engine may hand back.
        kept_from = score_threshold if score_threshold is not None else self.analyzer.default_score_threshold
        with our_analysis(kept_from):
            results = self.analyzer.analyze(
                text=text,
                entities=entities,
                language=language,
                score_threshold=score_threshold,
                allow_list=allow_list,
                allow_list_match=allow_list_match,
                regex_flags=regex_flags,
                **kwargs,
            )
        for post_processing_fn in self.__post_processing_fn:
            results = post_processing_fn(results)
        return results

    @staticmethod
    def _prepare_additional_recognizer(recognizer: EntityRecognizer) -> EntityRecognizer:
        """Prepare additional recognizer for sync analysis flow.

        Args:
            recognizer (EntityRecognizer): The caller's recognizer.

        Returns:
            EntityRecognizer: A proxy when ``analyze`` is a coroutine function,
                else the recognizer itself.
        """
        analyze = getattr(recognizer, "analyze", None)
        if callable(analyze) and inspect.iscoroutinefunction(analyze):
            return _SyncAwaitableEntityRecognizerProxy(recognizer)
        return recognizer

    @staticmethod
    def _resolve_awaitable(awaitable: Awaitable[Any], timeout: float | None = None) -> Any:
        """Resolve awaitable in the shared background event loop.

        Args:
            awaitable (Awaitable[Any]): The object to resolve.
            timeout (float | None): Most seconds to wait; None waits until
                it is done. Defaults to None.

        Returns:
            Any: The value of the awaitable.
        """
        return TextAnalyzer._get_async_awaitable_runner().run(awaitable, timeout)

    @classmethod
    def _get_async_awaitable_runner(cls) -> _AsyncAwaitableRunner:
        """Return singleton awaitable runner, creating it lazily.

        Returns:
            _AsyncAwaitableRunner: The runner shared by the whole process.
        """
        # The runner is shared process-wide; always go through TextAnalyzer so
        # a subclass never shadows it with an attribute of its own.
        runner = TextAnalyzer._async_awaitable_runner
        if runner is not None:
            return runner
        with TextAnalyzer._async_awaitable_runner_lock:
            if TextAnalyzer._async_awaitable_runner is None:
                TextAnalyzer._async_awaitable_runner = _AsyncAwaitableRunner()
            return TextAnalyzer._async_awaitable_runner

    @classmethod
    def _close_async_awaitable_runner(cls) -> None:
        """Close singleton awaitable runner for process cleanup."""
        with TextAnalyzer._async_awaitable_runner_lock:
            runner = TextAnalyzer._async_awaitable_runner
            if runner is None:
                return
            runner.close()
            TextAnalyzer._async_awaitable_runner = None

    @staticmethod
    def _initialize_registry() -> RecognizerRegistry:
        """Initializes and returns a RecognizerRegistry with predefined recognizers.

        Returns:
            RecognizerRegistry: The registry with the library's predefined
                recognizers, supporting "en" and "id".
        """
        registry = RecognizerRegistry()
        registry.load_predefined_recognizers()
        _restore_library_recognizers(registry)
        _match_in_linear_time(registry)
        registry.supported_languages = ["en", "id"]
        return registry

    @staticmethod
    def _filter_entities_based_on_the_text_length(
        results: list[RecognizerResult],
    ) -> list[RecognizerResult]:
        """Filter the entities based on the text length.

        A heuristic against false positives: keeps results of 2 to
        ``MAX_PII_TEXT_LENGTH`` - 1 characters.

        Args:
            results (list[RecognizerResult]): The results to filter.

        Returns:
            list[RecognizerResult]: A new list of the kept results, in input
                order.
        """
        return [
            result
            for result in results
            if 1 < result.end - result.start < MAX_PII_TEXT_LENGTH
        ]


def _reset_after_fork() -> None:
    # A forked child has only the forking thread: the runner's loop thread is
    # gone, and a lock held by another thread at the fork stays held forever.
    # The child starts its own runner on first use.
    TextAnalyzer._async_awaitable_runner = None
    TextAnalyzer._async_awaitable_runner_lock = Lock()


os.register_at_fork(after_in_child=_reset_after_fork)


# Where the libraries on the analysis path keep a lock they take around work of
# their own: the phone-number library loads a region's metadata at its first
# use under a class-wide lock, the regex module stores compiled patterns under
# one, and thinc numbers the models of a pipeline being loaded under two.
_LIBRARY_LOCKS: tuple[tuple[Any, str], ...] = (
    (PhoneMetadata, "_metadata_lock"),
    (regex, "_main._cache_lock"),
    (ThincModel, "global_id_lock"),
    (ThincShim, "global_id_lock"),
)


def _hold_library_locks_across_forks(places: Sequence[tuple[Any, str]] = _LIBRARY_LOCKS) -> None:
    """Make every fork wait for the locks that libraries on the analysis path hold.

    A child forked while another thread held one would find it held for ever,
    and its next analysis (or analyzer) would hang. A version of a library that
    keeps no such lock where expected is logged, and importing goes on.

    Args:
        places: Each owner (a class or module) and the dotted attribute path
            from it to the lock.
    """
    lock_types = (type(Lock()), type(RLock()))
    for owner, path in places:
        lock = owner
        for name in path.split("."):
            lock = getattr(lock, name, None)
        if isinstance(lock, lock_types):
            hold_across_forks(lock, LIBRARY_RANK)
        else:
            owner_name = f"{owner.__module__}.{owner.__qualname__}" if isinstance(owner, type) else owner.__name__
            logger.warning(
                "%s.%s is no lock in this version: a child forked while another thread holds it may hang",
                owner_name,
                path,
            )


_hold_library_locks_across_forks()
atexit.register(TextAnalyzer._close_async_awaitable_runner)
