"""Host utilities (nothing the add-on needs yet)."""
