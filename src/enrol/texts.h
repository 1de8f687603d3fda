// The texts of the enrolment driver: console lines, dialog and message box texts. All are byte
// texts in Windows-1252 (the euro sign is the byte 0x80), whatever ANSI code page the system
// runs with: the dialog layer shows them converted from that code page.
#ifndef KV_ENROL_TEXTS_H
#define KV_ENROL_TEXTS_H

// Console lines, each with its line feed.
inline constexpr char text_welcome_line[] = "Welcome to KESTRA/VONIX Installer\n";
inline constexpr char text_wait_line[] = "Please wait ..\n";
inline constexpr char text_prompt_line[] = "Please enter your BUSINESS email address..\n";

// The prompt dialog's text. "&&" is how a dialog's static text shows one ampersand.
inline constexpr char text_prompt[] =
    "We need your BUSINESS email address to continue installation. EMAIL address will be "
    "ASSOCIATED with this computer and REQUIRED FOR correspondence, support && DOWNLOAD. Please "
    "enter your BUSINESS email to continue :";

inline constexpr char text_confirmation_caption[] = "CHECK EMAIL ADDRESS";

inline constexpr char text_success_caption[] =
    "THANK YOU FOR YOUR INTEREST & PURCHASING OUR PRODUCTS. THANK YOU.";
inline constexpr char text_success[] =
    "WE WILL CHECK YOUR PRODUCT OR EVALUATION KEY REQUEST WITHIN 48 HOURS. TO PROCEED FURTHER WE "
    "NEED YOU TO STATE THE LICENSE YOU WANT TO HAVE FOR >>THIS COMPUTER<< IN EMAIL FORM. AFTER "
    "YOU WIRE-TRANSFER THE PRICE FOR REQUESTED FEATURES, WE WILL SEND YOU THE PRODUCT KEY(s) AND "
    "KESTRAVONIX SETUP FILE. 1 DEVELOPMENT LICENSE COST FOR 1 COMPUTER IS 1000\x80. IF THIS IS "
    "YOUR FIRST PURCHASE/REQUEST, WE WILL CONTACT YOU WITHIN 48 HOURS TO SHOW A DEMO TO YOU ABOUT "
    "CAPABILITIES OF KESTRAVONIX/TALIX9.";

// The offline notice carries the caption "ERROR!" but the information icon.
inline constexpr char text_offline_caption[] = "ERROR!";

inline constexpr char text_info_caption[] = "INFO";
inline constexpr char text_cancel[] =
    "You cancelled the installation!! If you need to install it, please start the installer "
    "again.";

// The texts that carry vendor addresses, put together from the vendor constants of enrol.h.
// Each returns a new heap text that the caller releases with free(), or null when the heap has
// no room.

// "KESTRA/VONIX Installer [<web address>]": the prompt dialog's title.
char *make_prompt_title();
// The offline notice, with the contact address and the web address.
char *make_offline_notice_text();
// The text of the notice shown when the prompt dialog fails to appear.
char *make_dialog_failure_text();

#endif
