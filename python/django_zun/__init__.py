"""django_zun: the native PostgreSQL driver of the django_zun Django backend."""
