"""Package for custom faker provider.

This package contains custom faker providers for generating fake data.
"""

from pelk_privacy.pii_detector.utils.faker_provider.faker_company_provider import CompanyProvider
from pelk_privacy.pii_detector.utils.faker_provider.faker_ktp_provider import KTPProvider

__all__ = ["CompanyProvider", "KTPProvider"]
