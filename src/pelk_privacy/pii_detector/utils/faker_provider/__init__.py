"""Package for custom faker provider.

This package contains custom faker providers for generating fake data,
imported at their first use (see ``pelk_privacy._lazy_exports``).
"""

from pelk_privacy._lazy_exports import lazy_exports

__all__ = ["CompanyProvider", "KTPProvider"]

__getattr__, __dir__ = lazy_exports(
    globals(),
    {
        "CompanyProvider": f"{__name__}.faker_company_provider",
        "KTPProvider": f"{__name__}.faker_ktp_provider",
    },
)
