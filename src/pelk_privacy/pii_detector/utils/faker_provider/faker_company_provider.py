"""Custom provider for generating company names with specific formats."""

import random

from faker.providers import BaseProvider

# "PT_Tbk" stands for the listed form "PT <name> Tbk"; it never reaches an output.
_LEGAL_FORMS = ["PT", "CV", "PT_Tbk"]


class CompanyProvider(BaseProvider):
    """Custom provider for generating company names with specific formats.

    The legal form is drawn from the process-wide ``random`` module and the
    company name from the Faker generator the provider was added to, so seeding
    the generator fixes the name but not the form.
    """

    def custom_company(self) -> str:
        """Generate a custom company name with a specific format.

        The formats are:
            - "PT <company_name>"
            - "CV <company_name>"
            - "PT <company_name> Tbk"

        Returns:
            A custom company name in the selected format.
        """
        legal_form = random.choice(_LEGAL_FORMS)
        company_name = self.generator.company()
        if legal_form == "PT_Tbk":
            return f"PT {company_name} Tbk"
        return f"{legal_form} {company_name}"
