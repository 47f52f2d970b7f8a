"""Sphinx configuration of the documentation site (built by scripts/build-docs.sh)."""

import os
import sys
import warnings
from pathlib import Path

import sorvane

ROOT = Path(__file__).resolve().parent.parent

project = "sorvane"
author = "the sorvane developers"
copyright = "the sorvane developers"
release = sorvane.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
templates_path = ["_templates"]
# README.md describes the folder for people browsing the repository; it is no page of the site.
exclude_patterns = ["README.md", "*/README.md", "_build", "generated/README*", "auto_examples/*.ipynb",
                    "auto_examples/*.py", "auto_examples/*.zip", "auto_examples/*.md5",
                    "auto_examples/*.codeobj.json"]

# The pages' Markdown links to one another (getting_started.md -> user_guide/choosing.md) become
# document links.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

autosummary_generate = True
# No default options: a default "inherited-members" would override the class template's, and the
# methods every estimator inherits (fit, predict, predict_proba, score, fit_predict) would vanish
# from its page.
autodoc_typehints = "none"  # the docstrings say the types, in numpydoc's words

# Every parameter documented, none documented that does not exist, sections well formed: checked
# on every public object the API reference shows (warnings, which the build turns into errors).
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_validation_checks = {"PR01", "PR02", "PR03", "PR10", "GL06", "GL07", "GL09", "GL10"}
numpydoc_xref_param_type = False

# No network during the build: references to other projects' documentation are plain text.
intersphinx_mapping = {}
# Every reference to this package's objects must resolve (an unresolved one is a warning, so an
# error): only the other projects' objects, named in scikit-learn's inherited docstrings, cannot.
nitpicky = True
nitpick_ignore_regex = [(r"py:.*", r"(sklearn|numpy|scipy|pandas|dask|distributed)(\..*)?")]

sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "matplotlib_animations": False,
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "doc_module": ("sorvane",),
    "backreferences_dir": "generated/backreferences",
    "plot_gallery": os.environ.get("SORVANE_DOCS_PLOTS", "True"),
}

# The page's contents list the methods as "fit()", not "GraphClustering.fit()", so they fit the column.
toc_object_entries_show_parents = "hide"
html_theme = "pydata_sphinx_theme"
html_title = f"sorvane {release}"
html_theme_options = {
    # Five short entries in the top bar, none folded into a "More" menu, none wrapping.
    "header_links_before_dropdown": 5,
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "footer_start": ["copyright"],
    "footer_end": [],
}
# Pages outside a section have no section navigation to show.
html_sidebars = {"index": [], "getting_started": []}
html_static_path = ["_static"]
html_css_files = ["sorvane.css"]
html_show_sourcelink = False

# Matplotlib draws off screen; the examples' own warnings are shown on their pages, not raised.
os.environ.setdefault("MPLBACKEND", "agg")
warnings.filterwarnings("ignore", category=UserWarning, message="Matplotlib is currently using agg")
sys.path.insert(0, str(ROOT / "examples"))
