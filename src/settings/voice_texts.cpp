// The persona's lines: one row per VoiceText, in its order, each in the 13 languages in Language
// order. Counted lines are triples of rows (one, few, many); only Polish has a few form of its own.
#include <iterator>

#include "settings/voice.hpp"
#include "util/packed_texts.hpp"

namespace velto::settings {
namespace {

// Supplies the persona's sentences as templates and hands back one for a given text and language.
// The table is written for people to edit, checked by the compiler for row count and order, then
// packed into the constant that voice_text reads at run time. Placeholders such as {name} or
// {count} come back unfilled, and word order varies: Basque Listening puts {agent} before the
// verb, and Spanish SaveReminder opens with "a {name}", so filling has to go by placeholder name,
// not position. The "One" rows carry no {count}. Duration rows are inflected to read inside
// SaveReminder's {span}, as in German "seit" plus "einer Minute".
constexpr util::NamedRow<VoiceText, kLanguageCount> kRows[] = {
    {VoiceText::ReadingNotes,
     {
         "{name} is reading your notes...",           // en
         "{name} está leyendo tus notas...",          // es
         "{name} está a ler as tuas notas...",        // pt
         "{name} lit tes notes...",                   // fr
         "{name} liest deine Notizen...",             // de
         "{name} sta leggendo i tuoi appunti...",     // it
         "{name} îți citește notițele...",            // ro
         "{name} està llegint les teves notes...",    // ca
         "{name} está a ler as túas notas...",        // gl
         "{name} zure oharrak irakurtzen ari da...",  // eu
         "{name} leest je aantekeningen...",          // nl
         "{name} czyta twoje notatki...",             // pl
         "{name} läser dina anteckningar...",         // sv
     }},
    {VoiceText::NothingKept,
     {
         "{name} found nothing worth keeping.",                       // en
         "{name} no encontró nada que valiera la pena guardar.",      // es
         "{name} não encontrou nada que valesse a pena guardar.",     // pt
         "{name} n'a rien trouvé qui vaille la peine d'être gardé.",  // fr
         "{name} hat nichts gefunden, was zu behalten wäre.",         // de
         "{name} non ha trovato nulla che valesse la pena tenere.",   // it
         "{name} n-a găsit nimic care să merite păstrat.",            // ro
         "{name} no ha trobat res que valgués la pena guardar.",      // ca
         "{name} non atopou nada que pagase a pena gardar.",          // gl
         "{name}k ez du gordetzea merezi zuen ezer aurkitu.",         // eu
         "{name} heeft niets gevonden dat het bewaren waard was.",    // nl
         "{name} nie znalazł nic wartego zachowania.",                // pl
         "{name} hittade inget värt att behålla.",                    // sv
     }},
    {VoiceText::KeptOne,
     {
         "{name} kept 1 memory.",                // en
         "{name} guardó 1 memoria.",             // es
         "{name} guardou 1 memória.",            // pt
         "{name} a gardé 1 souvenir.",           // fr
         "{name} hat 1 Erinnerung behalten.",    // de
         "{name} ha tenuto 1 memoria.",          // it
         "{name} a păstrat 1 memorie.",          // ro
         "{name} ha guardat 1 memòria.",         // ca
         "{name} gardou 1 memoria.",             // gl
         "{name}k memoria 1 gorde du.",          // eu
         "{name} heeft 1 herinnering bewaard.",  // nl
         "{name} zachował 1 wspomnienie.",       // pl
         "{name} behöll 1 minne.",               // sv
     }},
    {VoiceText::KeptFew,
     {
         "{name} kept {count} memories.",                // en
         "{name} guardó {count} memorias.",              // es
         "{name} guardou {count} memórias.",             // pt
         "{name} a gardé {count} souvenirs.",            // fr
         "{name} hat {count} Erinnerungen behalten.",    // de
         "{name} ha tenuto {count} memorie.",            // it
         "{name} a păstrat {count} memorii.",            // ro
         "{name} ha guardat {count} memòries.",          // ca
         "{name} gardou {count} memorias.",              // gl
         "{name}k {count} memoria gorde ditu.",          // eu
         "{name} heeft {count} herinneringen bewaard.",  // nl
         "{name} zachował {count} wspomnienia.",         // pl
         "{name} behöll {count} minnen.",                // sv
     }},
    {VoiceText::KeptMany,
     {
         "{name} kept {count} memories.",                // en
         "{name} guardó {count} memorias.",              // es
         "{name} guardou {count} memórias.",             // pt
         "{name} a gardé {count} souvenirs.",            // fr
         "{name} hat {count} Erinnerungen behalten.",    // de
         "{name} ha tenuto {count} memorie.",            // it
         "{name} a păstrat {count} memorii.",            // ro
         "{name} ha guardat {count} memòries.",          // ca
         "{name} gardou {count} memorias.",              // gl
         "{name}k {count} memoria gorde ditu.",          // eu
         "{name} heeft {count} herinneringen bewaard.",  // nl
         "{name} zachował {count} wspomnień.",           // pl
         "{name} behöll {count} minnen.",                // sv
     }},
    {VoiceText::Listening,
     {
         "{name} will be listening in {agent}.",         // en
         "{name} estará escuchando en {agent}.",         // es
         "{name} estará à escuta em {agent}.",           // pt
         "{name} sera à l'écoute dans {agent}.",         // fr
         "{name} wird in {agent} zuhören.",              // de
         "{name} starà in ascolto in {agent}.",          // it
         "{name} va asculta în {agent}.",                // ro
         "{name} estarà escoltant a {agent}.",           // ca
         "{name} estará a escoitar en {agent}.",         // gl
         "{name} {agent} agentean entzuten egongo da.",  // eu
         "{name} luistert mee in {agent}.",              // nl
         "{name} będzie słuchać w {agent}.",             // pl
         "{name} kommer att lyssna i {agent}.",          // sv
     }},
    {VoiceText::ToolsOnly,
     {
         "{name} is available in {agent}.",            // en
         "{name} está disponible en {agent}.",         // es
         "{name} está disponível em {agent}.",         // pt
         "{name} est disponible dans {agent}.",        // fr
         "{name} steht in {agent} bereit.",            // de
         "{name} è disponibile in {agent}.",           // it
         "{name} este disponibil în {agent}.",         // ro
         "{name} està disponible a {agent}.",          // ca
         "{name} está dispoñible en {agent}.",         // gl
         "{name} {agent} agentean eskuragarri dago.",  // eu
         "{name} staat klaar in {agent}.",             // nl
         "{name} jest dostępny w {agent}.",            // pl
         "{name} finns till hands i {agent}.",         // sv
     }},
    {VoiceText::NothingToDo,
     {
         "{name} has nothing to do.",             // en
         "{name} no tiene nada que hacer.",       // es
         "{name} não tem nada que fazer.",        // pt
         "{name} n'a rien à faire.",              // fr
         "{name} hat nichts zu tun.",             // de
         "{name} non ha nulla da fare.",          // it
         "{name} n-are nimic de făcut.",          // ro
         "{name} no té res a fer.",               // ca
         "{name} non ten nada que facer.",        // gl
         "{name}k ez du zeregin bakar bat ere.",  // eu
         "{name} heeft niets te doen.",           // nl
         "{name} nie ma nic do roboty.",          // pl
         "{name} har inget att göra.",            // sv
     }},
    {VoiceText::WatchingOver,
     {
         "{name} is watching over {memories} memories across {projects} projects",          // en
         "{name} cuida {memories} memorias repartidas en {projects} proyectos",             // es
         "{name} cuida de {memories} memórias espalhadas por {projects} projetos",          // pt
         "{name} veille sur {memories} souvenirs répartis dans {projects} projets",         // fr
         "{name} wacht über {memories} Erinnerungen in {projects} Projekten",               // de
         "{name} veglia su {memories} memorie sparse in {projects} progetti",               // it
         "{name} veghează asupra a {memories} memorii în {projects} proiecte",              // ro
         "{name} té cura de {memories} memòries repartides en {projects} projectes",        // ca
         "{name} coida {memories} memorias repartidas en {projects} proxectos",             // gl
         "{name}k {memories} memoria zaintzen ditu, {projects} proiektutan banatuta",       // eu
         "{name} waakt over {memories} herinneringen verspreid over {projects} projecten",  // nl
         "{name} czuwa nad {memories} wspomnieniami w {projects} projektach",               // pl
         "{name} vakar över {memories} minnen spridda på {projects} projekt",               // sv
     }},
    {VoiceText::NothingToLookAfter,
     {
         "{name} has nothing to look after yet.",         // en
         "{name} todavía no tiene nada que cuidar.",      // es
         "{name} ainda não tem nada de que cuidar.",      // pt
         "{name} n'a encore rien à garder.",              // fr
         "{name} hat noch nichts zu hüten.",              // de
         "{name} non ha ancora nulla di cui occuparsi.",  // it
         "{name} n-are încă nimic de păzit.",             // ro
         "{name} encara no té res a cuidar.",             // ca
         "{name} aínda non ten nada que coidar.",         // gl
         "{name}k oraindik ez du zer zaindurik.",         // eu
         "{name} heeft nog niets om voor te zorgen.",     // nl
         "{name} nie ma jeszcze czym się opiekować.",     // pl
         "{name} har inget att se efter än.",             // sv
     }},
    {VoiceText::RememberedOne,
     {
         "{name} remembers 1 memory here.",             // en
         "{name} recuerda 1 memoria de aquí.",          // es
         "{name} lembra-se de 1 memória daqui.",        // pt
         "{name} se souvient d'1 souvenir d'ici.",      // fr
         "{name} erinnert sich hier an 1 Erinnerung.",  // de
         "{name} ricorda 1 memoria di qui.",            // it
         "{name} își amintește 1 memorie de aici.",     // ro
         "{name} recorda 1 memòria d'aquí.",            // ca
         "{name} lembra 1 memoria de aquí.",            // gl
         "{name}k hemengo memoria 1 gogoratzen du.",    // eu
         "{name} herinnert zich hier 1 herinnering.",   // nl
         "{name} pamięta stąd 1 wspomnienie.",          // pl
         "{name} minns 1 minne härifrån.",              // sv
     }},
    {VoiceText::RememberedFew,
     {
         "{name} remembers {count} memories here.",             // en
         "{name} recuerda {count} memorias de aquí.",           // es
         "{name} lembra-se de {count} memórias daqui.",         // pt
         "{name} se souvient de {count} souvenirs d'ici.",      // fr
         "{name} erinnert sich hier an {count} Erinnerungen.",  // de
         "{name} ricorda {count} memorie di qui.",              // it
         "{name} își amintește {count} memorii de aici.",       // ro
         "{name} recorda {count} memòries d'aquí.",             // ca
         "{name} lembra {count} memorias de aquí.",             // gl
         "{name}k hemengo {count} memoria gogoratzen ditu.",    // eu
         "{name} herinnert zich hier {count} herinneringen.",   // nl
         "{name} pamięta stąd {count} wspomnienia.",            // pl
         "{name} minns {count} minnen härifrån.",               // sv
     }},
    {VoiceText::RememberedMany,
     {
         "{name} remembers {count} memories here.",             // en
         "{name} recuerda {count} memorias de aquí.",           // es
         "{name} lembra-se de {count} memórias daqui.",         // pt
         "{name} se souvient de {count} souvenirs d'ici.",      // fr
         "{name} erinnert sich hier an {count} Erinnerungen.",  // de
         "{name} ricorda {count} memorie di qui.",              // it
         "{name} își amintește {count} memorii de aici.",       // ro
         "{name} recorda {count} memòries d'aquí.",             // ca
         "{name} lembra {count} memorias de aquí.",             // gl
         "{name}k hemengo {count} memoria gogoratzen ditu.",    // eu
         "{name} herinnert zich hier {count} herinneringen.",   // nl
         "{name} pamięta stąd {count} wspomnień.",              // pl
         "{name} minns {count} minnen härifrån.",               // sv
     }},
    {VoiceText::DueForRereadOne,
     {
         "{name} has 1 memory due for a reread. Open the queue with mem_review.",                // en
         "{name} tiene 1 memoria que toca releer. Abre la cola con mem_review.",                 // es
         "{name} tem 1 memória para reler. Abre a fila com mem_review.",                         // pt
         "{name} a 1 souvenir à relire. Ouvre la file avec mem_review.",                         // fr
         "{name} hat 1 Erinnerung zum Nachlesen fällig. Öffne die Liste mit mem_review.",        // de
         "{name} ha 1 memoria da rileggere. Apri la coda con mem_review.",                       // it
         "{name} are 1 memorie de recitit. Deschide coada cu mem_review.",                       // ro
         "{name} té 1 memòria per rellegir. Obre la cua amb mem_review.",                        // ca
         "{name} ten 1 memoria para reler. Abre a cola con mem_review.",                         // gl
         "{name}k berrirakurtzeko memoria 1 du. Ireki ilara mem_review erabiliz.",               // eu
         "{name} heeft 1 herinnering om te herlezen. Open de wachtrij met mem_review.",          // nl
         "{name} ma 1 wspomnienie do ponownego przeczytania. Otwórz kolejkę przez mem_review.",  // pl
         "{name} har 1 minne att läsa om. Öppna kön med mem_review.",                            // sv
     }},
    {VoiceText::DueForRereadFew,
     {
         "{name} has {count} memories due for a reread. Open the queue with mem_review.",              // en
         "{name} tiene {count} memorias que tocan releer. Abre la cola con mem_review.",               // es
         "{name} tem {count} memórias para reler. Abre a fila com mem_review.",                        // pt
         "{name} a {count} souvenirs à relire. Ouvre la file avec mem_review.",                        // fr
         "{name} hat {count} Erinnerungen zum Nachlesen fällig. Öffne die Liste mit mem_review.",      // de
         "{name} ha {count} memorie da rileggere. Apri la coda con mem_review.",                       // it
         "{name} are {count} memorii de recitit. Deschide coada cu mem_review.",                       // ro
         "{name} té {count} memòries per rellegir. Obre la cua amb mem_review.",                       // ca
         "{name} ten {count} memorias para reler. Abre a cola con mem_review.",                        // gl
         "{name}k berrirakurtzeko {count} memoria ditu. Ireki ilara mem_review erabiliz.",             // eu
         "{name} heeft {count} herinneringen om te herlezen. Open de wachtrij met mem_review.",        // nl
         "{name} ma {count} wspomnienia do ponownego przeczytania. Otwórz kolejkę przez mem_review.",  // pl
         "{name} har {count} minnen att läsa om. Öppna kön med mem_review.",                           // sv
     }},
    {VoiceText::DueForRereadMany,
     {
         "{name} has {count} memories due for a reread. Open the queue with mem_review.",            // en
         "{name} tiene {count} memorias que tocan releer. Abre la cola con mem_review.",             // es
         "{name} tem {count} memórias para reler. Abre a fila com mem_review.",                      // pt
         "{name} a {count} souvenirs à relire. Ouvre la file avec mem_review.",                      // fr
         "{name} hat {count} Erinnerungen zum Nachlesen fällig. Öffne die Liste mit mem_review.",    // de
         "{name} ha {count} memorie da rileggere. Apri la coda con mem_review.",                     // it
         "{name} are {count} memorii de recitit. Deschide coada cu mem_review.",                     // ro
         "{name} té {count} memòries per rellegir. Obre la cua amb mem_review.",                     // ca
         "{name} ten {count} memorias para reler. Abre a cola con mem_review.",                      // gl
         "{name}k berrirakurtzeko {count} memoria ditu. Ireki ilara mem_review erabiliz.",           // eu
         "{name} heeft {count} herinneringen om te herlezen. Open de wachtrij met mem_review.",      // nl
         "{name} ma {count} wspomnień do ponownego przeczytania. Otwórz kolejkę przez mem_review.",  // pl
         "{name} har {count} minnen att läsa om. Öppna kön med mem_review.",                         // sv
     }},
    {VoiceText::ThreadHeldOne,
     {
         "{name} held the thread: 1 memory restored.",                 // en
         "{name} mantuvo el hilo: 1 memoria recuperada.",              // es
         "{name} segurou o fio: 1 memória recuperada.",                // pt
         "{name} a tenu le fil : 1 souvenir récupéré.",                // fr
         "{name} hat den Faden gehalten: 1 Erinnerung zurückgeholt.",  // de
         "{name} ha tenuto il filo: 1 memoria recuperata.",            // it
         "{name} a ținut firul: 1 memorie recuperată.",                // ro
         "{name} ha mantingut el fil: 1 memòria recuperada.",          // ca
         "{name} mantivo o fío: 1 memoria recuperada.",                // gl
         "{name}k haria eutsi du: memoria 1 berreskuratuta.",          // eu
         "{name} hield de draad vast: 1 herinnering teruggehaald.",    // nl
         "{name} utrzymał wątek: 1 wspomnienie odzyskane.",            // pl
         "{name} höll tråden: 1 minne återhämtat.",                    // sv
     }},
    {VoiceText::ThreadHeldFew,
     {
         "{name} held the thread: {count} memories restored.",                 // en
         "{name} mantuvo el hilo: {count} memorias recuperadas.",              // es
         "{name} segurou o fio: {count} memórias recuperadas.",                // pt
         "{name} a tenu le fil : {count} souvenirs récupérés.",                // fr
         "{name} hat den Faden gehalten: {count} Erinnerungen zurückgeholt.",  // de
         "{name} ha tenuto il filo: {count} memorie recuperate.",              // it
         "{name} a ținut firul: {count} memorii recuperate.",                  // ro
         "{name} ha mantingut el fil: {count} memòries recuperades.",          // ca
         "{name} mantivo o fío: {count} memorias recuperadas.",                // gl
         "{name}k haria eutsi du: {count} memoria berreskuratuta.",            // eu
         "{name} hield de draad vast: {count} herinneringen teruggehaald.",    // nl
         "{name} utrzymał wątek: {count} wspomnienia odzyskane.",              // pl
         "{name} höll tråden: {count} minnen återhämtade.",                    // sv
     }},
    {VoiceText::ThreadHeldMany,
     {
         "{name} held the thread: {count} memories restored.",                 // en
         "{name} mantuvo el hilo: {count} memorias recuperadas.",              // es
         "{name} segurou o fio: {count} memórias recuperadas.",                // pt
         "{name} a tenu le fil : {count} souvenirs récupérés.",                // fr
         "{name} hat den Faden gehalten: {count} Erinnerungen zurückgeholt.",  // de
         "{name} ha tenuto il filo: {count} memorie recuperate.",              // it
         "{name} a ținut firul: {count} memorii recuperate.",                  // ro
         "{name} ha mantingut el fil: {count} memòries recuperades.",          // ca
         "{name} mantivo o fío: {count} memorias recuperadas.",                // gl
         "{name}k haria eutsi du: {count} memoria berreskuratuta.",            // eu
         "{name} hield de draad vast: {count} herinneringen teruggehaald.",    // nl
         "{name} utrzymał wątek: {count} wspomnień odzyskanych.",              // pl
         "{name} höll tråden: {count} minnen återhämtade.",                    // sv
     }},
    {VoiceText::MightFitOne,
     {
         "{name} has a note that might fit.",                    // en
         "{name} tiene una nota que podría encajar.",            // es
         "{name} tem uma nota que talvez encaixe.",              // pt
         "{name} a une note qui pourrait convenir.",             // fr
         "{name} hat eine Notiz, die passen könnte.",            // de
         "{name} ha un appunto che potrebbe calzare.",           // it
         "{name} are o notiță care s-ar putea potrivi.",         // ro
         "{name} té una nota que podria encaixar.",              // ca
         "{name} ten unha nota que podería encaixar.",           // gl
         "{name}k bat etor litekeen ohar bat du.",               // eu
         "{name} heeft een aantekening die zou kunnen passen.",  // nl
         "{name} ma notatkę, która może pasować.",               // pl
         "{name} har en anteckning som kan passa.",              // sv
     }},
    {VoiceText::MightFitFew,
     {
         "{name} has {count} notes that might fit.",                      // en
         "{name} tiene {count} notas que podrían encajar.",               // es
         "{name} tem {count} notas que talvez encaixem.",                 // pt
         "{name} a {count} notes qui pourraient convenir.",               // fr
         "{name} hat {count} Notizen, die passen könnten.",               // de
         "{name} ha {count} appunti che potrebbero calzare.",             // it
         "{name} are {count} notițe care s-ar putea potrivi.",            // ro
         "{name} té {count} notes que podrien encaixar.",                 // ca
         "{name} ten {count} notas que poderían encaixar.",               // gl
         "{name}k bat etor litezkeen {count} ohar ditu.",                 // eu
         "{name} heeft {count} aantekeningen die zouden kunnen passen.",  // nl
         "{name} ma {count} notatki, które mogą pasować.",                // pl
         "{name} har {count} anteckningar som kan passa.",                // sv
     }},
    {VoiceText::MightFitMany,
     {
         "{name} has {count} notes that might fit.",                      // en
         "{name} tiene {count} notas que podrían encajar.",               // es
         "{name} tem {count} notas que talvez encaixem.",                 // pt
         "{name} a {count} notes qui pourraient convenir.",               // fr
         "{name} hat {count} Notizen, die passen könnten.",               // de
         "{name} ha {count} appunti che potrebbero calzare.",             // it
         "{name} are {count} notițe care s-ar putea potrivi.",            // ro
         "{name} té {count} notes que podrien encaixar.",                 // ca
         "{name} ten {count} notas que poderían encaixar.",               // gl
         "{name}k bat etor litezkeen {count} ohar ditu.",                 // eu
         "{name} heeft {count} aantekeningen die zouden kunnen passen.",  // nl
         "{name} ma {count} notatek, które mogą pasować.",                // pl
         "{name} har {count} anteckningar som kan passa.",                // sv
     }},
    {VoiceText::SubagentKeptOne,
     {
         "{name} kept 1 memory from that subagent.",                 // en
         "{name} guardó 1 memoria de ese subagente.",                // es
         "{name} guardou 1 memória desse subagente.",                // pt
         "{name} a gardé 1 souvenir de ce sous-agent.",              // fr
         "{name} hat 1 Erinnerung von diesem Subagenten behalten.",  // de
         "{name} ha tenuto 1 memoria di quel subagente.",            // it
         "{name} a păstrat 1 memorie de la acel subagent.",          // ro
         "{name} ha guardat 1 memòria d'aquest subagent.",           // ca
         "{name} gardou 1 memoria dese subaxente.",                  // gl
         "{name}k azpiagente horren memoria 1 gorde du.",            // eu
         "{name} heeft 1 herinnering van die subagent bewaard.",     // nl
         "{name} zachował 1 wspomnienie od tego subagenta.",         // pl
         "{name} behöll 1 minne från den underagenten.",             // sv
     }},
    {VoiceText::SubagentKeptFew,
     {
         "{name} kept {count} memories from that subagent.",                 // en
         "{name} guardó {count} memorias de ese subagente.",                 // es
         "{name} guardou {count} memórias desse subagente.",                 // pt
         "{name} a gardé {count} souvenirs de ce sous-agent.",               // fr
         "{name} hat {count} Erinnerungen von diesem Subagenten behalten.",  // de
         "{name} ha tenuto {count} memorie di quel subagente.",              // it
         "{name} a păstrat {count} memorii de la acel subagent.",            // ro
         "{name} ha guardat {count} memòries d'aquest subagent.",            // ca
         "{name} gardou {count} memorias dese subaxente.",                   // gl
         "{name}k azpiagente horren {count} memoria gorde ditu.",            // eu
         "{name} heeft {count} herinneringen van die subagent bewaard.",     // nl
         "{name} zachował {count} wspomnienia od tego subagenta.",           // pl
         "{name} behöll {count} minnen från den underagenten.",              // sv
     }},
    {VoiceText::SubagentKeptMany,
     {
         "{name} kept {count} memories from that subagent.",                 // en
         "{name} guardó {count} memorias de ese subagente.",                 // es
         "{name} guardou {count} memórias desse subagente.",                 // pt
         "{name} a gardé {count} souvenirs de ce sous-agent.",               // fr
         "{name} hat {count} Erinnerungen von diesem Subagenten behalten.",  // de
         "{name} ha tenuto {count} memorie di quel subagente.",              // it
         "{name} a păstrat {count} memorii de la acel subagent.",            // ro
         "{name} ha guardat {count} memòries d'aquest subagent.",            // ca
         "{name} gardou {count} memorias dese subaxente.",                   // gl
         "{name}k azpiagente horren {count} memoria gorde ditu.",            // eu
         "{name} heeft {count} herinneringen van die subagent bewaard.",     // nl
         "{name} zachował {count} wspomnień od tego subagenta.",             // pl
         "{name} behöll {count} minnen från den underagenten.",              // sv
     }},
    {VoiceText::SaveReminder,
     {
         "{name} has been given nothing to keep for {project} in {span}. If a decision was made, a bug was fixed, or something non-obvious was learned, call mem_save now.",  // en
         "a {name} no le han dado nada que guardar para {project} en {span}. Si se tomó una decisión, se corrigió un fallo o se aprendió algo que no era evidente, llama a mem_save ahora.",  // es
         "a {name} não deram nada para guardar em {project} há {span}. Se se tomou uma decisão, se corrigiu um erro ou se aprendeu algo que não era óbvio, chama mem_save agora.",  // pt
         "on n'a rien donné à garder à {name} pour {project} depuis {span}. Si une décision a été prise, un bogue corrigé, ou quelque chose de non évident appris, appelle mem_save maintenant.",  // fr
         "{name} hat für {project} seit {span} nichts zu behalten bekommen. Wurde eine Entscheidung getroffen, ein Fehler behoben oder etwas Unoffensichtliches gelernt, rufe jetzt mem_save auf.",  // de
         "a {name} non hanno dato nulla da tenere per {project} da {span}. Se è stata presa una decisione, corretto un errore o imparato qualcosa di non ovvio, chiama mem_save adesso.",  // it
         "{name} n-a primit nimic de păstrat pentru {project} de {span}. Dacă s-a luat o decizie, s-a reparat un bug sau s-a învățat ceva neevident, apelează acum mem_save.",  // ro
         "a {name} no li han donat res per guardar de {project} en {span}. Si s'ha pres una decisió, s'ha corregit un error o s'ha après alguna cosa que no era evident, crida mem_save ara.",  // ca
         "a {name} non lle deron nada que gardar para {project} en {span}. Se se tomou unha decisión, se corrixiu un fallo ou se aprendeu algo que non era evidente, chama a mem_save agora.",  // gl
         "{name}ri ez diote {project} proiekturako ezer gordetzeko eman {span}. Erabaki bat hartu bada, akats bat konpondu bada, edo agerikoa ez zen zerbait ikasi bada, deitu mem_save orain.",  // eu
         "{name} heeft in {span} niets te bewaren gekregen voor {project}. Is er een besluit genomen, een fout hersteld, of iets niet vanzelfsprekends geleerd, roep dan nu mem_save aan.",  // nl
         "{name} nie dostał nic do zachowania dla {project} od {span}. Jeśli podjęto decyzję, naprawiono błąd albo nauczono się czegoś nieoczywistego, wywołaj teraz mem_save.",  // pl
         "{name} har inte fått något att behålla för {project} på {span}. Om ett beslut togs, ett fel rättades, eller något icke självklart lärdes, anropa mem_save nu.",  // sv
     }},
    {VoiceText::MinutesOne,
     {
         "a minute",       // en
         "un minuto",      // es
         "um minuto",      // pt
         "une minute",     // fr
         "einer Minute",   // de
         "un minuto",      // it
         "un minut",       // ro
         "un minut",       // ca
         "un minuto",      // gl
         "minutu batean",  // eu
         "een minuut",     // nl
         "minuty",         // pl
         "en minut",       // sv
     }},
    {VoiceText::MinutesFew,
     {
         "{count} minutes",   // en
         "{count} minutos",   // es
         "{count} minutos",   // pt
         "{count} minutes",   // fr
         "{count} Minuten",   // de
         "{count} minuti",    // it
         "{count} minute",    // ro
         "{count} minuts",    // ca
         "{count} minutos",   // gl
         "{count} minutuan",  // eu
         "{count} minuten",   // nl
         "{count} minut",     // pl
         "{count} minuter",   // sv
     }},
    {VoiceText::MinutesMany,
     {
         "{count} minutes",   // en
         "{count} minutos",   // es
         "{count} minutos",   // pt
         "{count} minutes",   // fr
         "{count} Minuten",   // de
         "{count} minuti",    // it
         "{count} minute",    // ro
         "{count} minuts",    // ca
         "{count} minutos",   // gl
         "{count} minutuan",  // eu
         "{count} minuten",   // nl
         "{count} minut",     // pl
         "{count} minuter",   // sv
     }},
    {VoiceText::HoursOne,
     {
         "an hour",       // en
         "una hora",      // es
         "uma hora",      // pt
         "une heure",     // fr
         "einer Stunde",  // de
         "un'ora",        // it
         "o oră",         // ro
         "una hora",      // ca
         "unha hora",     // gl
         "ordu batean",   // eu
         "een uur",       // nl
         "godziny",       // pl
         "en timme",      // sv
     }},
    {VoiceText::HoursFew,
     {
         "{count} hours",    // en
         "{count} horas",    // es
         "{count} horas",    // pt
         "{count} heures",   // fr
         "{count} Stunden",  // de
         "{count} ore",      // it
         "{count} ore",      // ro
         "{count} hores",    // ca
         "{count} horas",    // gl
         "{count} ordutan",  // eu
         "{count} uur",      // nl
         "{count} godziny",  // pl
         "{count} timmar",   // sv
     }},
    {VoiceText::HoursMany,
     {
         "{count} hours",    // en
         "{count} horas",    // es
         "{count} horas",    // pt
         "{count} heures",   // fr
         "{count} Stunden",  // de
         "{count} ore",      // it
         "{count} ore",      // ro
         "{count} hores",    // ca
         "{count} horas",    // gl
         "{count} ordutan",  // eu
         "{count} uur",      // nl
         "{count} godzin",   // pl
         "{count} timmar",   // sv
     }},
    {VoiceText::DaysOne,
     {
         "a day",        // en
         "un día",       // es
         "um dia",       // pt
         "un jour",      // fr
         "einem Tag",    // de
         "un giorno",    // it
         "o zi",         // ro
         "un dia",       // ca
         "un día",       // gl
         "egun batean",  // eu
         "een dag",      // nl
         "dnia",         // pl
         "en dag",       // sv
     }},
    {VoiceText::DaysFew,
     {
         "{count} days",      // en
         "{count} días",      // es
         "{count} dias",      // pt
         "{count} jours",     // fr
         "{count} Tagen",     // de
         "{count} giorni",    // it
         "{count} zile",      // ro
         "{count} dies",      // ca
         "{count} días",      // gl
         "{count} egunetan",  // eu
         "{count} dagen",     // nl
         "{count} dni",       // pl
         "{count} dagar",     // sv
     }},
    {VoiceText::DaysMany,
     {
         "{count} days",      // en
         "{count} días",      // es
         "{count} dias",      // pt
         "{count} jours",     // fr
         "{count} Tagen",     // de
         "{count} giorni",    // it
         "{count} zile",      // ro
         "{count} dies",      // ca
         "{count} días",      // gl
         "{count} egunetan",  // eu
         "{count} dagen",     // nl
         "{count} dni",       // pl
         "{count} dagar",     // sv
     }},
};

// The array takes its length from its initializer, so a row added or dropped without the matching
// change to VoiceText stops the build here. The count alone can't tell which row is which: two
// swapped rows, or one name entered twice while another is left out, would still give the right
// total, which is why the order is checked separately below.
static_assert(std::size(kRows) == kVoiceTextCount, "one row for every VoiceText");
// Lookup goes by VoiceText value, so a row in the wrong place would yield a valid sentence for the
// wrong text with no error at run time. For example, with KeptFew and KeptMany swapped, the count
// would still match and most languages would read the same, but Polish would get "wspomnień" where
// "wspomnienia" belongs. When adding a text, put its row at the same place in the table as its
// name has in VoiceText.
static_assert(util::rows_stand_at_their_names(kRows), "each row stands where its name reads from");

// What is read: the table above packed, with no address in it for the loader to patch.
constexpr auto kPacked = util::pack_texts<util::packed_bytes(kRows)>(kRows);

}  // namespace

// The text picks the row and the numeric value of language picks the column, so the 13 strings in
// each row must follow the order of Language. Counting en as 0, pt is column 2, and KeptOne in
// that column reads "{name} guardou 1 memória." Both static_asserts concern rows, so the trailing
// language tags are the guide for columns: inserting or moving a language means making the same
// change in every row. Choosing between One, Few and Many is the caller's job, as no count is
// passed in. The result is a non-owning view of the template, so placeholders have to be filled in
// a separate string.
std::string_view voice_text(Language language, VoiceText text) {
  return kPacked.named(text, static_cast<std::size_t>(language));
}

}  // namespace velto::settings
