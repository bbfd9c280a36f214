"""Custom Faker provider for generating KTP numbers."""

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
    The day is not matched to the month: fake numbers need the layout, not a
    real date of birth.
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
        offset = 0 if gender == "male" else _FEMALE_DAY_OFFSET
        day = random.randint(1 + offset, 31 + offset)
        month = random.randint(1, 12)
        year = random.randint(0, 99)
        sequence = random.randint(1, 9999)
        return f"{region_code}{day:02d}{month:02d}{year:02d}{sequence:04d}"
