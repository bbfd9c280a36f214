"""Custom Faker provider for generating KTP numbers."""

import calendar
import random

from faker.providers import BaseProvider

# Women's KTP numbers carry the day of birth plus 40.
_FEMALE_DAY_OFFSET = 40


class KTPProvider(BaseProvider):
    """Custom provider for generating KTP (Indonesian identity card) numbers.

    The generated KTP number follows the format: {6}{2}{2}{2}{4}
    (region code, day of birth, month of birth, two-digit year of birth,
    sequence number), 16 digits without separators. Every digit is drawn from
    the process-wide ``random`` module, not from the Faker generator's state.
    """

    def ktp(self, gender="male") -> str:
        """Generate a KTP number based on the specified gender.

        Args:
            gender: "male" or "female". Defaults to "male"; any value other
                than exactly "male" gives the female day range (41 to 71).

        Returns:
            A randomly generated KTP number.
        """
        region_code = random.randint(100000, 999999)
        # Month and year come before the day so that the date of birth always
        # exists (no 31st of February, 29th of February only in leap years).
        month = random.randint(1, 12)
        year = random.randint(0, 99)
        day = random.randint(1, _days_in_month(month, year))
        if gender != "male":
            day += _FEMALE_DAY_OFFSET
        sequence = random.randint(1, 9999)
        return f"{region_code}{day:02d}{month:02d}{year:02d}{sequence:04d}"


def _days_in_month(month: int, two_digit_year: int) -> int:
    # A two-digit year names 19xx or 20xx; both centuries agree that every
    # fourth year is a leap year (1900 aside, which no living holder was born in).
    return calendar.monthrange(2000 + two_digit_year, month)[1]
