/* The five window layouts, compiled into the program so that the windows do
 * not depend on files beside it (their pictures are in res/). Each has a
 * top-level window "WINDOW_MAIN"; positions are in pixels. */
#include "gtk_ui_basic.h"

namespace {

/* 0: the main window: logo, the key tree and the ten action buttons. */
const char kMain[] = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="default_width">490</property>
    <property name="default_height">500</property>
    <property name="border_width">2</property>
    <property name="resizable">False</property>
    <property name="modal">True</property>
    <property name="window_position">center-always</property>
    <child>
      <object class="GtkFixed" id="FIXED_MAIN">
        <property name="visible">True</property>
        <child>
          <object class="GtkImage" id="IMAGE_LOGO">
            <property name="visible">True</property>
            <property name="width_request">440</property>
            <property name="height_request">93</property>
          </object>
          <packing><property name="x">23</property><property name="y">6</property></packing>
        </child>
        <child>
          <object class="GtkFrame" id="FRAM_MAIN">
            <property name="visible">True</property>
            <property name="width_request">440</property>
            <property name="height_request">345</property>
            <property name="label_xalign">0</property>
            <child>
              <object class="GtkFixed" id="FIXED_FRAME">
                <property name="visible">True</property>
                <child>
                  <object class="GtkScrolledWindow" id="SCROLLED_WINDOW">
                    <property name="visible">True</property>
                    <property name="width_request">278</property>
                    <property name="height_request">320</property>
                    <property name="hscrollbar_policy">automatic</property>
                    <property name="vscrollbar_policy">automatic</property>
                    <property name="shadow_type">in</property>
                    <child>
                      <object class="GtkTreeView" id="TREEVIEW_DEV_INFO">
                        <property name="visible">True</property>
                        <property name="can_focus">False</property>
                        <property name="headers_visible">False</property>
                        <property name="show_expanders">True</property>
                        <property name="enable_tree_lines">True</property>
                        <property name="tooltip_column">1</property>
                      </object>
                    </child>
                  </object>
                  <packing><property name="x">4</property><property name="y">2</property></packing>
                </child>
                <child>
                  <object class="GtkVButtonBox" id="BUTTON_BOX">
                    <property name="visible">True</property>
                    <property name="width_request">147</property>
                    <property name="height_request">320</property>
                    <property name="homogeneous">True</property>
                    <property name="layout_style">edge</property>
                    <child><object class="GtkButton" id="BUTTON_VERIFY_USER_PASSWORD"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_CHANGE_USER_PASSWORD"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_VIEW_USBKEY_INFO"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_VIEW_CERTIFICATE"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_CHANGE_LABEL"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_INITIALIZE_USBKEY"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_DELETE_CERTIFICATE"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_UNLOCK_USER_PIN"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_CHANGE_SO_PIN"><property name="visible">True</property><property name="label"> </property></object></child>
                    <child><object class="GtkButton" id="BUTTON_FINGERPRINT_MANAGER"><property name="visible">True</property><property name="label"> </property></object></child>
                  </object>
                  <packing><property name="x">286</property><property name="y">2</property></packing>
                </child>
              </object>
            </child>
            <child type="label">
              <object class="GtkLabel" id="FRAM_LABEL">
                <property name="visible">True</property>
              </object>
            </child>
          </object>
          <packing><property name="x">23</property><property name="y">103</property></packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)XML";

/* 1: device and system status: six label rows beside six value rows. */
const char kDevStatus[] = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="width_request">560</property>
    <property name="height_request">290</property>
    <property name="resizable">False</property>
    <property name="window_position">center-always</property>
    <property name="destroy_with_parent">True</property>
    <child>
      <object class="GtkFixed" id="FIXED_MAIN">
        <property name="visible">True</property>
        <child>
          <object class="GtkFrame" id="FRAME_STATUS">
            <property name="visible">True</property>
            <property name="width_request">550</property>
            <property name="height_request">280</property>
            <property name="shadow_type">etched-in</property>
            <child>
              <object class="GtkFixed" id="FIXED_FRAME">
                <property name="visible">True</property>
                <child>
                  <object class="GtkTable" id="TABLE_LABELS">
                    <property name="visible">True</property>
                    <property name="width_request">150</property>
                    <property name="height_request">260</property>
                    <property name="n_rows">6</property>
                    <property name="homogeneous">True</property>
                    <child><object class="GtkLabel" id="SYS_VERSION_LABEL"><property name="visible">True</property><property name="xalign">1</property></object><packing><property name="top_attach">0</property><property name="bottom_attach">1</property></packing></child>
                    <child><object class="GtkLabel" id="MANAGER_TOOL_VERSION_LABEL"><property name="visible">True</property><property name="xalign">1</property></object><packing><property name="top_attach">1</property><property name="bottom_attach">2</property></packing></child>
                    <child><object class="GtkLabel" id="USBKEY_STATUS_LABEL"><property name="visible">True</property><property name="xalign">1</property></object><packing><property name="top_attach">2</property><property name="bottom_attach">3</property></packing></child>
                    <child><object class="GtkLabel" id="USBKEY_MODEL_NUM_LABEL"><property name="visible">True</property><property name="xalign">1</property></object><packing><property name="top_attach">3</property><property name="bottom_attach">4</property></packing></child>
                    <child><object class="GtkLabel" id="USBKEY_SERIAL_NUM_LABEL"><property name="visible">True</property><property name="xalign">1</property></object><packing><property name="top_attach">4</property><property name="bottom_attach">5</property></packing></child>
                    <child><object class="GtkLabel" id="PIN_REMAINDER_LABEL"><property name="visible">True</property><property name="xalign">1</property></object><packing><property name="top_attach">5</property><property name="bottom_attach">6</property></packing></child>
                  </object>
                  <packing><property name="x">10</property><property name="y">8</property></packing>
                </child>
                <child>
                  <object class="GtkTable" id="TABLE_TEXTS">
                    <property name="visible">True</property>
                    <property name="width_request">343</property>
                    <property name="height_request">260</property>
                    <property name="n_rows">6</property>
                    <property name="homogeneous">True</property>
                    <child><object class="GtkLabel" id="SYS_VERSION_TEXT"><property name="visible">True</property><property name="xalign">0</property><property name="ellipsize">end</property></object><packing><property name="top_attach">0</property><property name="bottom_attach">1</property></packing></child>
                    <child><object class="GtkLabel" id="MANAGER_TOOL_VERSION_TEXT"><property name="visible">True</property><property name="xalign">0</property></object><packing><property name="top_attach">1</property><property name="bottom_attach">2</property></packing></child>
                    <child><object class="GtkLabel" id="USBKEY_STATUS_TEXT"><property name="visible">True</property><property name="xalign">0</property></object><packing><property name="top_attach">2</property><property name="bottom_attach">3</property></packing></child>
                    <child><object class="GtkLabel" id="USBKEY_MODEL_NUM_TEXT"><property name="visible">True</property><property name="xalign">0</property></object><packing><property name="top_attach">3</property><property name="bottom_attach">4</property></packing></child>
                    <child><object class="GtkLabel" id="USBKEY_SERIAL_NUM_TEXT"><property name="visible">True</property><property name="xalign">0</property><property name="selectable">True</property></object><packing><property name="top_attach">4</property><property name="bottom_attach">5</property></packing></child>
                    <child><object class="GtkLabel" id="PIN_REMAINDER_TEXT"><property name="visible">True</property><property name="xalign">0</property></object><packing><property name="top_attach">5</property><property name="bottom_attach">6</property></packing></child>
                  </object>
                  <packing><property name="x">175</property><property name="y">8</property></packing>
                </child>
              </object>
            </child>
          </object>
          <packing><property name="x">5</property><property name="y">5</property></packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)XML";

/* 2: the fingerprint manager: ten finger buttons over two hands, and the
 * owner choice, the counts and three operations on the right. */
#define FP_BUTTON(n, x, y)                                                                         \
    "<child><object class=\"GtkButton\" id=\"BUTTON_FP" #n "\"><property name=\"visible\">True"    \
    "</property><property name=\"can_focus\">False</property><property name=\"relief\">none"       \
    "</property><property name=\"width_request\">36</property><property name=\"height_request\">"  \
    "36</property></object><packing><property name=\"x\">" #x                                      \
    "</property><property name=\"y\">" #y "</property></packing></child>\n"

// The preprocessor turns each FP_BUTTON into ordinary string literals, which the compiler joins
// with the raw pieces into one document. FP_BUTTON(1, 35, 90) gives a 36 by 36 button BUTTON_FP1
// at x 35, y 90 inside FIXED_HANDS. Arguments are pasted as text, so they must be plain numbers:
// 35+1 would reach the XML unevaluated. Buttons 1 to 5 lie over the left image (x 24 to 244), 6 to
// 10 over the right (x 280 to 500), mirrored: button 1 starts 11 pixels from its image's left
// edge, button 10 ends 11 from its right edge. Moving an image means moving its five buttons too.
const char kFpManager[] = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="width_request">708</property>
    <property name="height_request">400</property>
    <property name="border_width">2</property>
    <property name="resizable">False</property>
    <property name="window_position">center-always</property>
    <child>
      <object class="GtkFixed" id="FIXED_MAIN">
        <property name="visible">True</property>
        <child>
          <object class="GtkFrame" id="FRAME_INFO">
            <property name="visible">True</property>
            <property name="width_request">528</property>
            <property name="height_request">380</property>
            <property name="label_xalign">0</property>
            <child>
              <object class="GtkFixed" id="FIXED_HANDS">
                <property name="visible">True</property>
                <child>
                  <object class="GtkImage" id="LEFT_HAND_IMAGE">
                    <property name="visible">True</property>
                    <property name="width_request">220</property>
                    <property name="height_request">286</property>
                  </object>
                  <packing><property name="x">24</property><property name="y">40</property></packing>
                </child>
                <child>
                  <object class="GtkImage" id="RIGHT_HAND_IMAGE">
                    <property name="visible">True</property>
                    <property name="width_request">220</property>
                    <property name="height_request">286</property>
                  </object>
                  <packing><property name="x">280</property><property name="y">40</property></packing>
                </child>
)XML" FP_BUTTON(1, 35, 90) FP_BUTTON(2, 70, 45) FP_BUTTON(3, 114, 30) FP_BUTTON(4, 158, 45)
    FP_BUTTON(5, 204, 130) FP_BUTTON(6, 284, 130) FP_BUTTON(7, 330, 45) FP_BUTTON(8, 374, 30)
        FP_BUTTON(9, 418, 45) FP_BUTTON(10, 453, 90) R"XML(
              </object>
            </child>
            <child type="label">
              <object class="GtkLabel" id="FP_MANAGER_FRAM_INFO_LABEL">
                <property name="visible">True</property>
                <property name="label">指纹信息</property>
              </object>
            </child>
          </object>
          <packing><property name="x">4</property><property name="y">4</property></packing>
        </child>
        <child>
          <object class="GtkFrame" id="FRAME_OPERATION">
            <property name="visible">True</property>
            <property name="width_request">145</property>
            <property name="height_request">380</property>
            <property name="label_xalign">0</property>
            <child>
              <object class="GtkFixed" id="FIXED_OPERATION">
                <property name="visible">True</property>
                <child>
                  <object class="GtkComboBox" id="USER_TYPE_COMBOBX">
                    <property name="visible">True</property>
                    <property name="width_request">130</property>
                    <property name="height_request">30</property>
                  </object>
                  <packing><property name="x">6</property><property name="y">8</property></packing>
                </child>
                <child><object class="GtkLabel" id="MAX_RETRY_LABEL"><property name="visible">True</property><property name="xalign">0</property><property name="width_request">100</property></object><packing><property name="x">6</property><property name="y">56</property></packing></child>
                <child><object class="GtkLabel" id="MAX_RETRY_TEXT"><property name="visible">True</property><property name="label">00</property></object><packing><property name="x">110</property><property name="y">56</property></packing></child>
                <child><object class="GtkLabel" id="REMAINDE_TIMES_LABEL"><property name="visible">True</property><property name="xalign">0</property><property name="width_request">100</property></object><packing><property name="x">6</property><property name="y">90</property></packing></child>
                <child><object class="GtkLabel" id="REMAINDE_TIMES_TEXT"><property name="visible">True</property><property name="label">00</property></object><packing><property name="x">110</property><property name="y">90</property></packing></child>
                <child><object class="GtkButton" id="BUTTON_DEL_ALL_FINGER_PRINT"><property name="visible">True</property><property name="label"> </property><property name="width_request">130</property><property name="height_request">30</property></object><packing><property name="x">6</property><property name="y">140</property></packing></child>
                <child><object class="GtkButton" id="BUTTON_VERIFY_FINGER_PRINT"><property name="visible">True</property><property name="label"> </property><property name="width_request">130</property><property name="height_request">30</property></object><packing><property name="x">6</property><property name="y">220</property></packing></child>
                <child><object class="GtkButton" id="BUTTON_UNLOCK_FINGER_PRINT"><property name="visible">True</property><property name="label"> </property><property name="width_request">130</property><property name="height_request">30</property></object><packing><property name="x">6</property><property name="y">300</property></packing></child>
              </object>
            </child>
            <child type="label">
              <object class="GtkLabel" id="FP_MANAGER_FRAM_OPERATION_LABEL">
                <property name="visible">True</property>
                <property name="label">指纹操作</property>
              </object>
            </child>
          </object>
          <packing><property name="x">556</property><property name="y">4</property></packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)XML";
#undef FP_BUTTON

/* 3: certificate details: a general page and a details page. */
const char kCertInfo[] = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="width_request">460</property>
    <property name="height_request">420</property>
    <property name="resizable">False</property>
    <property name="modal">True</property>
    <property name="window_position">center-always</property>
    <child>
      <object class="GtkFixed" id="FIXED_MAIN">
        <property name="visible">True</property>
        <child>
          <object class="GtkNotebook" id="NOTE_BOOK">
            <property name="visible">True</property>
            <property name="width_request">450</property>
            <property name="height_request">405</property>
            <child>
              <object class="GtkFixed" id="FIXED_COMMON">
                <property name="visible">True</property>
                <child>
                  <object class="GtkImage" id="CERT_LOGO">
                    <property name="visible">True</property>
                    <property name="width_request">440</property>
                    <property name="height_request">100</property>
                  </object>
                  <packing><property name="x">2</property><property name="y">4</property></packing>
                </child>
                <child>
                  <object class="GtkFrame" id="FRAME_CERT">
                    <property name="visible">True</property>
                    <property name="width_request">430</property>
                    <property name="height_request">250</property>
                    <property name="label_xalign">0</property>
                    <child>
                      <object class="GtkFixed" id="FIXED_CERT">
                        <property name="visible">True</property>
                        <child><object class="GtkLabel" id="SUBJECT_LABEL"><property name="visible">True</property><property name="label">颁发给：</property><property name="xalign">1</property><property name="width_request">80</property></object><packing><property name="x">8</property><property name="y">24</property></packing></child>
                        <child><object class="GtkLabel" id="SUBJECT_LABEL_TEXT"><property name="visible">True</property><property name="xalign">0</property><property name="width_request">320</property><property name="ellipsize">end</property></object><packing><property name="x">96</property><property name="y">24</property></packing></child>
                        <child><object class="GtkLabel" id="ISSURE_LABEL"><property name="visible">True</property><property name="label">颁发者：</property><property name="xalign">1</property><property name="width_request">80</property></object><packing><property name="x">8</property><property name="y">90</property></packing></child>
                        <child><object class="GtkLabel" id="ISSURE_LABEL_TEXT"><property name="visible">True</property><property name="xalign">0</property><property name="width_request">320</property><property name="ellipsize">end</property></object><packing><property name="x">96</property><property name="y">90</property></packing></child>
                        <child><object class="GtkLabel" id="VALIDITY_LABEL"><property name="visible">True</property><property name="label">有效日期：</property><property name="xalign">1</property><property name="width_request">80</property></object><packing><property name="x">8</property><property name="y">156</property></packing></child>
                        <child><object class="GtkLabel" id="VALIDITY_LABEL_TEXT"><property name="visible">True</property><property name="xalign">0</property><property name="width_request">320</property></object><packing><property name="x">96</property><property name="y">156</property></packing></child>
                      </object>
                    </child>
                    <child type="label">
                      <object class="GtkLabel" id="FRAM_CERT_LABEL">
                        <property name="visible">True</property>
                        <property name="label">证书信息</property>
                      </object>
                    </child>
                  </object>
                  <packing><property name="x">8</property><property name="y">110</property></packing>
                </child>
              </object>
            </child>
            <child type="tab">
              <object class="GtkLabel" id="TABLE_LABEL_COMMON">
                <property name="visible">True</property>
                <property name="label">常规</property>
              </object>
            </child>
            <child>
              <object class="GtkVBox" id="VBOX_DETAIL">
                <property name="visible">True</property>
                <property name="spacing">4</property>
                <property name="border_width">4</property>
                <child>
                  <object class="GtkFrame" id="FRAME_TREE">
                    <property name="visible">True</property>
                    <property name="label_xalign">0</property>
                    <child>
                      <object class="GtkScrolledWindow" id="SCROLLED_WINDOW_TABLE">
                        <property name="visible">True</property>
                        <property name="height_request">150</property>
                        <property name="hscrollbar_policy">automatic</property>
                        <property name="vscrollbar_policy">automatic</property>
                        <child>
                          <object class="GtkTreeView" id="TREE_VIEW_CERT_INFO">
                            <property name="visible">True</property>
                            <property name="headers_visible">False</property>
                          </object>
                        </child>
                      </object>
                    </child>
                    <child type="label">
                      <object class="GtkLabel" id="FRAM_TREE_VIEW_LABEL">
                        <property name="visible">True</property>
                        <property name="label">属性列表</property>
                      </object>
                    </child>
                  </object>
                </child>
                <child>
                  <object class="GtkFrame" id="FRAME_TEXT">
                    <property name="visible">True</property>
                    <property name="label_xalign">0</property>
                    <child>
                      <object class="GtkScrolledWindow" id="SCROLLED_WINDOW_TEXT">
                        <property name="visible">True</property>
                        <property name="hscrollbar_policy">automatic</property>
                        <property name="vscrollbar_policy">automatic</property>
                        <child>
                          <object class="GtkTextView" id="TEXT_VIEW_TEXT">
                            <property name="visible">True</property>
                            <property name="editable">False</property>
                            <property name="wrap_mode">word</property>
                          </object>
                        </child>
                      </object>
                    </child>
                    <child type="label">
                      <object class="GtkLabel" id="FRAM_TEXT_VIEW_LABEL">
                        <property name="visible">True</property>
                        <property name="label">详细信息</property>
                      </object>
                    </child>
                  </object>
                </child>
              </object>
            </child>
            <child type="tab">
              <object class="GtkLabel" id="TABLE_LABEL_DETAIL">
                <property name="visible">True</property>
                <property name="label">详细信息</property>
              </object>
            </child>
          </object>
          <packing><property name="x">5</property><property name="y">5</property></packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)XML";

/* 4: the busy window: an invisible modal popup that takes the input while a
 * worker talks to the key. */
const char kBusy[] = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="type">popup</property>
    <property name="default_width">0</property>
    <property name="default_height">0</property>
    <property name="border_width">0</property>
    <property name="resizable">False</property>
    <property name="deletable">False</property>
    <property name="opacity">0</property>
  </object>
</interface>
)XML";

} // namespace

// The position in this array is the layout's number, as in the comments above: index 2 yields
// kFpManager and index 4 yields kBusy. Add a new layout at the end, because inserting or
// reordering entries shifts the numbers of those after it. The entries point at static arrays that
// last for the whole program, so they must not be freed or written to. An entry carries no length,
// and sizeof on it gives the size of a pointer; the text ends at its null byte. A const at
// namespace scope is local to its source file unless an extern declaration comes before it.
const char *const g_GtkGladeSet[] = {kMain, kDevStatus, kFpManager, kCertInfo, kBusy};
// The count follows the initializer list, so adding a layout needs no edit here: with 8-byte
// pointers it is 40 / 8 = 5, which makes 0 to 4 the valid indexes. The division has to stand where
// the full array is visible, since an extern declaration without a bound has an incomplete type
// and sizeof would not compile on it. The array has no null entry at its end, so a loop over it or
// a check of an index needs this number.
const int g_GtkGladeSetNum = sizeof g_GtkGladeSet / sizeof g_GtkGladeSet[0];
